#include "telemetry/expo/columns.h"

#include <initializer_list>

namespace flx::telemetry::expo {
namespace {

using Columns = std::initializer_list<ColumnMapping::value_type>;

// One source's mapping made of groups: those several kinds of source share, and its own.
ColumnMapping joined(std::initializer_list<Columns> groups) {
  ColumnMapping m;
  for (const Columns& g : groups) m.insert(g);
  return m;
}

// The translated addresses and ports of a NAT or firewall's flows.
const Columns POST_NAT = {
    {"POST-NAT SOURCE TRANSPORT PORT", "INT02"},
    {"POST-NAT DESTINATION TRANSPORT PORT", "INT03"},
    {"POST-NAT SOURCE ADDRESS", "INET_00"},
    {"POST-NAT DESTINATION ADDRESS", "INET_01"},
};

// A Cisco firewall's event, its extended code and the bytes of both directions.
const Columns CISCO_FIREWALL_EVENT = {
    {"FIREWALL EVENT", "INT04"},
    {"EXTENDED EVENT CODE", "INT05"},
    {"INITIATOR BYTES", "INT64_01"},
    {"RESPONDER BYTES", "INT64_02"},
};

}  // namespace

const std::map<std::string, ColumnMapping, std::less<>> SUBTYPE_CUSTOM_COL_MAPPING = {
    {"A10_CGN", joined({POST_NAT,
                        {{"NAT EVENT", "INT01"},
                         {"RESPONDER BYTES", "INT64_01"},
                         {"RESPONDER PACKETS", "INT64_02"},
                         {"A10 258", "INT04"},
                         {"A10 259", "INT05"}}})},
    {"AWS_SUBNET", {{"START TIME", "INT00"}, {"END TIME", "INT01"}}},
    {"AZURE_SUBNET",
     {{"DEST SECURITY RULE", "STR00"},
      {"SOURCE SECURITY RULE", "STR01"},
      {"DEST FIREWALL ACTION", "STR02"},
      {" SOURCE FIREWALL ACTION", "STR03"},
      {"DEST SECURITY GROUP", "STR04"},
      {" SOURCE SECURITY GROUP", "STR05"}}},
    {"CISCO_ASA",
     joined({{{"FLOW ID", "INT64_00"}},
             POST_NAT,
             CISCO_FIREWALL_EVENT,
             {{"AAA USERNAME", "STR00"}, {"INGRESS ACL", "STR01"}, {"EGRESS ACL", "STR02"}}})},
    {"CISCO_ASA_SYSLOG",
     {{"FLOW ID", "INT64_00"},
      {"MESSAGE", "STR00"},
      {"SEVERITY", "INT00"},
      {"MESSAGE ID", "INT01"}}},
    {"CISCO_NBAR",
     {{"APPLICATION NAME", "STR00"},
      {"APPLICATION CATEGORY", "STR01"},
      {"APPLICATION SUBCATEGORY", "STR02"},
      {"APPLICATION GROUP", "STR03"},
      {"APPLICATION TRAFFIC CLASS", "STR04"},
      {"APPLICATION BUSINESS RELEVANCE", "STR05"}}},
    {"CISCO_ZONE_BASED_FIREWALL",
     joined({{{"APPLICATION NAME", "STR00"}}, POST_NAT, CISCO_FIREWALL_EVENT})},
    {"GCP_SUBNET",
     {{"SOURCE PROJECT ID", "STR00"},
      {"DESTINATION PROJECT ID", "STR01"},
      {"SOURCE VM NAME", "STR02"},
      {"DESTINATION VM NAME", "STR03"},
      {"SOURCE REGION", "STR04"},
      {"DESTINATION REGION", "STR05"},
      {"SOURCE ZONE", "STR06"},
      {"DESTINATION ZONE", "STR07"},
      {"SOURCE SUBNET NAME", "STR08"},
      {"DESTINATION SUBNET NAME", "STR09"},
      {"REPORTER", "STR10"}}},
    {"GIGAMON",
     {{"HTTP REQUEST URL", "STR00"},
      {"HTTP REQUEST STATUS", "INT00"},
      {"HTTP REQUEST USER AGENT", "STR01"},
      {"DNS OPERATION CODE", "INT01"},
      {"NS COUNT", "INT02"},
      {"DNS AUTHORITY NAME", "STR02"},
      {"DNS AUTHORITY TYPE", "INT03"}}},
    {"IOS_XR",
     {{"DEST TOS", "INT03"},
      {"MINIMUM TTL", "INT00"},
      {"MAXIMUM TTL", "INT01"},
      {"FORWARDING STATUS", "INT02"}}},
    {"ISTIO",
     {{"REQUEST PATH", "STR12"},
      {"REQUEST METHOD", "STR13"},
      {"REQUEST USER AGENT", "STR14"},
      {"RESPONSE CODE", "INT03"},
      {"SOURCE NAMESPACE", "STR01"},
      {"SOURCE WORKLOAD NAME", "STR02"},
      {"SOURCE WORKLOAD NAMESPACE", "STR03"},
      {"DESTINATION NAME", "STR04"},
      {"DESTINATION NAMESPACE", "STR05"},
      {"DESTINATION WORKLOAD NAME", "STR06"},
      {"DESTINATION WORKLOAD NAMESPACE", "STR07"},
      {"DESTINATION CONTAINER NAME", "STR08"},
      {"DESTINATION SERVICE HOST", "STR09"},
      {"DESTINATION SERVICE NAME", "STR10"},
      {"DESTINATION SERVICE NAMESPACE", "STR11"},
      {"RESPONSE DURATION", "INT02"},
      {"REQUEST SIZE", "INT00"},
      {"RESPONSE SIZE", "INT01"},
      {"SOURCE POD NAME", "STR00"}}},
    {"MERAKI", {{"OUT BYTES", "INT64_00"}, {"OUT PACKETS", "INT64_01"}}},
    {"MPLS",
     {{"MPLS FORWARDING ADDRESS", "INET_00"},
      {"MPLS FORWARDING ADDRESS PREFIX LENGTH", "INT01"},
      {"MPLS LABEL 1", "INT03"},
      {"MPLS LABEL 1 EXP", "INT04"},
      {"MPLS LABEL 2", "INT05"},
      {"MPLS LABEL 2 EXP", "INT06"},
      {"MPLS FORWARDING TYPE", "INT00"},
      {"FORWARDING STATUS", "INT02"}}},
    {"OPEN_NMS",
     {{"METRIC NAME", "STR00"},
      {"INSTANCE NAME", "STR01"},
      {"METRIC VALUE", "INT64_00"},
      {"METRIC TYPE", "STR02"},
      {"FOREIGN ID", "STR03"},
      {"FOREIGN SOURCE", "STR04"},
      {"NODE ID", "STR05"},
      {"METRIC TIMESTAMP", "INT64_01"},
      {"METRIC OWNER", "INET_00"}}},
    {"PALOALTO", joined({{{"ICMP TYPE", "INT00"}, {"FLOW ID", "INT64_00"}},
                         POST_NAT,
                         {{"FIREWALL EVENT", "INT04"},
                          {"DIRECTION", "INT01"},
                          {"APPLICATION ID", "STR00"},
                          {"USER ID", "STR01"}}})},
    {"PFE_SYSLOG",
     {{"MESSAGE", "STR00"}, {"SUBTYPE", "STR01"}, {"INTERFACE", "STR02"}, {"EVENT", "STR03"}}},
    {"SILVERPEAK", {{"APPLICATION NAME", "STR01"}}},
    {"VIPTELA",
     {{"MAXIMUM PACKET LENGTH", "INT64_00"},
      {"MINIMUM PACKET LENGTH", "INT64_01"},
      {"VPN IDENTIFIER", "INT64_02"},
      {"FIELD 4322", "INT01"},
      {"FLOW END REASON", "INT00"}}},
    {"ZEBRAK",
     {{"CLUSTER ID", "INT00"},
      {"SOURCE PROCESS PID", "INT01"},
      {"SOURCE PROCESS NAME", "STR00"},
      {"SOURCE PROCESS CMDLINE", "STR01"},
      {"SOURCE PROCESS CONTAINER ID", "STR02"},
      {"DESTINATION PROCESS PID", "INT02"},
      {"DESTINATION PROCESS NAME", "STR03"},
      {"DESTINATION PROCESS CMDLINE", "STR04"},
      {"DESTINATION PROCESS CONTAINER ID", "STR05"}}},
};

const ColumnMapping EXPO_APP_COLS = {
    {"value", "INT64_00"},
    {"timestamp", "INT64_01"},
    {"type", "INT00"},
    {"name", "STR00"},
    {"label_key_one", "STR01"},
    {"label_val_one", "STR02"},
    {"label_key_two", "STR03"},
    {"label_val_two", "STR04"},
    {"label_key_three", "STR05"},
    {"label_val_three", "STR06"},
};

ColumnKind KindOfColumn(std::string_view c) {
  if (c.starts_with("INT64")) return ColumnKind::U64;
  if (c.starts_with("INET")) return ColumnKind::Addr;
  if (c.starts_with("INT") || c == "APP_PROTOCOL") return ColumnKind::U32;
  return ColumnKind::Text;
}

}  // namespace flx::telemetry::expo
