// The fixed OID tables of the polls, in the order they are walked or asked.
#pragma once

#include <array>
#include <string_view>

namespace flx::snmp {

struct OidName {
  std::string_view oid;
  std::string_view name;
};

// The interface poll's 22 columns (OIDs without a leading dot). The order matters: addresses
// need the interfaces, the VRF columns build on each other, the LLDP port id needs its subtype.
inline constexpr std::array<OidName, 22> SNMP_Interface_OIDS = {{
    {"1.3.6.1.2.1.2.2.1.2", "ifDescr"},
    {"1.3.6.1.2.1.31.1.1.1.18", "ifAlias"},
    {"1.3.6.1.2.1.31.1.1.1.15", "ifSpeed"},
    {"1.3.6.1.2.1.4.20.1.2", "ipAdEntIfIndex"},
    {"1.3.6.1.2.1.4.20.1.3", "ipAdEntNetMask"},
    {"1.3.6.1.2.1.55.1.8.1.2", "ipv6AddrPrefix"},
    {"1.3.6.1.2.1.10.166.11.1.2.2.1.3", "mplsL3VpnVrfDescription"},
    {"1.3.6.1.2.1.10.166.11.1.2.2.1.4", "mplsL3VpnVrfRD"},
    {"1.3.6.1.2.1.10.166.11.1.2.3.1.4", "mplsL3VpnVrfRT"},
    {"1.3.6.1.2.1.10.166.11.1.2.1.1.2", "mplsL3VpnIfVpnClassification"},
    {"1.3.6.1.2.1.31.1.1.1.17", "ifConnectorPresent"},
    {"1.3.6.1.2.1.2.2.1.3", "ifType"},
    {"1.3.6.1.2.1.2.2.1.4", "ifMtu"},
    {"1.3.6.1.2.1.2.2.1.6", "ifPhysAddress"},
    {"1.3.6.1.2.1.2.2.1.7", "ifAdminStatus"},
    {"1.3.6.1.2.1.2.2.1.8", "ifOperStatus"},
    {"1.3.6.1.2.1.2.2.1.9", "ifLastChange"},
    {"1.3.6.1.2.1.31.1.2.1.3", "ifStackStatus"},
    {"1.0.8802.1.1.2.1.4.1.1.6", "lldpRemPortIdSubtype"},
    {"1.0.8802.1.1.2.1.4.1.1.7", "lldpRemPortId"},
    {"1.0.8802.1.1.2.1.4.1.1.8", "lldpRemPortDesc"},
    {"1.0.8802.1.1.2.1.4.1.1.9", "lldpRemSysName"},
}};

// The system group, read once per process in one GET (OIDs with a leading dot).
inline constexpr std::array<OidName, 6> SNMP_device_metrics_1time_oids = {{
    {".1.3.6.1.2.1.1.1.0", "sysDescr"},
    {".1.3.6.1.2.1.1.2.0", "sysObjectID"},
    {".1.3.6.1.2.1.1.4.0", "sysContact"},
    {".1.3.6.1.2.1.1.5.0", "sysName"},
    {".1.3.6.1.2.1.1.6.0", "sysLocation"},
    {".1.3.6.1.2.1.1.7.0", "sysServices"},
}};

// The twelve interface counters of the counter poll (OIDs without a leading dot).
inline constexpr std::array<OidName, 12> SNMP_Counter_OIDS = {{
    {"1.3.6.1.2.1.31.1.1.1.6", "ifHCInOctets"},
    {"1.3.6.1.2.1.31.1.1.1.7", "ifHCInUcastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.8", "ifHCInMulticastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.9", "ifHCInBroadcastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.10", "ifHCOutOctets"},
    {"1.3.6.1.2.1.31.1.1.1.11", "ifHCOutUcastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.12", "ifHCOutMulticastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.13", "ifHCOutBroadcastPkts"},
    {"1.3.6.1.2.1.2.2.1.13", "ifInDiscards"},
    {"1.3.6.1.2.1.2.2.1.14", "ifInErrors"},
    {"1.3.6.1.2.1.2.2.1.19", "ifOutDiscards"},
    {"1.3.6.1.2.1.2.2.1.20", "ifOutErrors"},
}};

// sysUpTime.0, read with every counter poll to tell an agent restart from a counter wrap.
inline constexpr std::string_view SYS_UPTIME_OID = "1.3.6.1.2.1.1.3.0";

}  // namespace flx::snmp
