#include "tagging/criteria/tag_criteria.h"

#include <openssl/evp.h>

#include <algorithm>

#include "runtime/format.h"
#include "tagging/criteria/flex_fields.h"
#include "tagging/criteria/json_writer.h"
#include "tagging/criteria/parse.h"
#include "tagging/text_case.h"

namespace flx::tagging {

namespace {

namespace gp = google::protobuf;
using Texts = gp::RepeatedPtrField<std::string>;

void setTexts(Texts* field, std::vector<std::string> values) {
  field->Clear();
  for (std::string& v : values) field->Add(std::move(v));
}

void sortTexts(Texts* field) {
  std::sort(field->pointer_begin(), field->pointer_end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
}

template <RangeList L>
void normalizeRanges(Texts* field, L ranges) {
  setTexts(field, ToStringArray(ranges));
}

void normalizeAddresses(Texts* field) {
  setTexts(field, ensureCIDRs(*field));
  sortTexts(field);
}

void normalizeFlexStrings(gp::RepeatedPtrField<FlexStringCriteria>* list) {
  for (FlexStringCriteria& f : *list) Normalize(f);
  std::stable_sort(list->pointer_begin(), list->pointer_end(),
                   [](const FlexStringCriteria* a, const FlexStringCriteria* b) {
                     if (a->action() != b->action()) return a->action() < b->action();
                     return a->value() < b->value();
                   });
}

// --- text form ---

void appendList(std::string& out, const gp::Message& m, const gp::FieldDescriptor* fd) {
  const gp::Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, fd);
  if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
    out += "[]FlexStringCriteria{";
    for (int i = 0; i < n; i++) {
      const auto& f = static_cast<const FlexStringCriteria&>(r->GetRepeatedMessage(m, fd, i));
      out += std::string_view(String(f)).substr(1);  // without its "&"
      out += ',';
    }
    out += '}';
    return;
  }
  out += '[';
  for (int i = 0; i < n; i++) {
    if (i) out += ' ';
    if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
      out += r->GetRepeatedString(m, fd, i);
    } else {
      out += std::to_string(r->GetRepeatedUInt32(m, fd, i));
    }
  }
  out += ']';
}

// --- JSON forms ---

bool omitWhenEmpty(const gp::FieldDescriptor* fd) {
  const gp::Descriptor* owner = fd->containing_type();
  if (owner == TagCriteria::descriptor()) return fd->number() != 1;  // all but "direction"
  return owner == TagChangeEventBatch::descriptor() && fd->name() == "IsPingMessage";
}

nlohmann::json toJSON(const gp::Message& m);

nlohmann::json element(const gp::Message& m, const gp::FieldDescriptor* fd, int i) {
  const gp::Reflection* r = m.GetReflection();
  const bool rep = fd->is_repeated();
  switch (fd->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, fd, i) : r->GetString(m, fd);
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, fd, i) : r->GetUInt32(m, fd);
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, fd, i) : r->GetUInt64(m, fd);
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, fd, i) : r->GetInt64(m, fd);
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, fd, i) : r->GetBool(m, fd);
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      if (rep) return toJSON(r->GetRepeatedMessage(m, fd, i));
      if (!r->HasField(m, fd)) return nullptr;
      return toJSON(r->GetMessage(m, fd));
    default:  // no other kinds in these messages
      return nullptr;
  }
}

nlohmann::json toJSON(const gp::Message& m) {
  nlohmann::json obj = nlohmann::json::object();
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  for (int k = 0; k < d->field_count(); k++) {
    const gp::FieldDescriptor* fd = d->field(k);
    if (fd->is_repeated()) {
      const int n = r->FieldSize(m, fd);
      if (n == 0 && omitWhenEmpty(fd)) continue;
      nlohmann::json list = nlohmann::json::array();
      for (int i = 0; i < n; i++) list.push_back(element(m, fd, i));
      obj[fd->json_name()] = std::move(list);
    } else {
      if (omitWhenEmpty(fd) && !r->HasField(m, fd)) continue;
      obj[fd->json_name()] = element(m, fd, -1);
    }
  }
  return obj;
}

std::string marshal(const gp::Message& m) { return WriteJSON(toJSON(m)); }

// --- a user's JSON object ---

std::optional<std::vector<std::string>> toStringArray(const api::json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const api::json::Value& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<uint32_t>> toUint32Array(const api::json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve(v.size());
  for (const api::json::Value& e : v) {
    std::optional<uint32_t> n = userNumber(e);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// The keys read as lists of texts and their fields.
struct TextListKey {
  const char* key;
  Texts* (*mut)(TagCriteria&);
};
#define FLX_TEXT_LIST(key, name)                           \
  TextListKey {                                            \
    key, [](TagCriteria& c) { return c.mutable_##name(); } \
  }
const TextListKey TEXT_LIST_KEYS[] = {
    FLX_TEXT_LIST("port", portranges),
    FLX_TEXT_LIST("asn", asnranges),
    FLX_TEXT_LIST("vlans", vlanranges),
    FLX_TEXT_LIST("lasthop_as_name", lasthopasnnames),
    FLX_TEXT_LIST("nexthop_asn", nexthopasnranges),
    FLX_TEXT_LIST("nexthop_as_name", nexthopasnnames),
    FLX_TEXT_LIST("bgp_aspath", bgpaspaths),
    FLX_TEXT_LIST("bgp_community", bgpcommunities),
    FLX_TEXT_LIST("addr", ipaddresses),
    FLX_TEXT_LIST("mac", macaddresses),
    FLX_TEXT_LIST("country", countrycodes),
    FLX_TEXT_LIST("site", sitenameregexes),
    FLX_TEXT_LIST("device_type", devicetyperegexes),
    FLX_TEXT_LIST("interface_name", interfacenameregexes),
    FLX_TEXT_LIST("device_name", devicenameregexes),
    FLX_TEXT_LIST("nexthop", nexthopipaddresses),
};
#undef FLX_TEXT_LIST

}  // namespace

// --- normal form ---

void Normalize(FlexStringCriteria& f) {
  f.set_action(ToLower(f.action()));
  f.set_value(ToLower(f.value()));
}

void Normalize(TagCriteria& c) {
  const std::string d = ToUpper(c.direction());
  c.set_direction(d == "SRC" || d == "DST" ? d : "EITHER");
  normalizeRanges(c.mutable_portranges(), ParsePorts(c.portranges()));
  std::vector<uint32_t> protocols = ParseProtocols(c.protocols());
  std::sort(protocols.begin(), protocols.end());
  c.mutable_protocols()->Assign(protocols.begin(), protocols.end());
  normalizeRanges(c.mutable_asnranges(), ParseASNs(c.asnranges()));
  normalizeRanges(c.mutable_vlanranges(), ParseVLans(c.vlanranges()));
  sortTexts(c.mutable_lasthopasnnames());
  normalizeRanges(c.mutable_nexthopasnranges(), ParseASNs(c.nexthopasnranges()));
  sortTexts(c.mutable_nexthopasnnames());
  setTexts(c.mutable_bgpaspaths(), SanitizeBGPASPaths(c.bgpaspaths()));
  sortTexts(c.mutable_bgpaspaths());
  setTexts(c.mutable_bgpcommunities(), SanitizeBGPCommunities(c.bgpcommunities()));
  sortTexts(c.mutable_bgpcommunities());
  normalizeAddresses(c.mutable_ipaddresses());
  setTexts(c.mutable_macaddresses(), SanitizeMACAddresses(c.macaddresses()));
  sortTexts(c.mutable_macaddresses());
  sortTexts(c.mutable_countrycodes());
  sortTexts(c.mutable_sitenameregexes());
  sortTexts(c.mutable_devicetyperegexes());
  sortTexts(c.mutable_interfacenameregexes());
  sortTexts(c.mutable_devicenameregexes());
  normalizeAddresses(c.mutable_nexthopipaddresses());
  for (const criteriafields::FlexStringField& f : criteriafields::FLEX_STRING_FIELDS) {
    normalizeFlexStrings(f.mut(c));
  }
  for (const criteriafields::FlexTextField& f : criteriafields::FLEX_TEXT_FIELDS) {
    if (f.kind == criteriafields::TextKind::Addresses) {
      normalizeAddresses(f.mut(c));
    } else {
      sortTexts(f.mut(c));  // range texts are sorted as texts, not read
    }
  }
}

// --- text form and digests ---

std::string String(const FlexStringCriteria& f) {
  return "&FlexStringCriteria{Action:" + f.action() + ",Value:" + f.value() + ",}";
}

std::string String(const TagCriteria& c) {
  std::string out = "&TagCriteria{";
  const gp::Descriptor* d = TagCriteria::descriptor();
  const gp::Reflection* r = TagCriteria::GetReflection();
  for (int n = 1; n <= d->field_count(); n++) {
    const gp::FieldDescriptor* fd = d->FindFieldByNumber(n);
    out += fd->name();
    out += ':';
    if (fd->is_repeated()) {
      appendList(out, c, fd);
    } else if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
      out += r->GetString(c, fd);
    } else {
      out += std::to_string(r->GetUInt32(c, fd));
    }
    out += ',';
  }
  out += '}';
  return out;
}

std::string MD5Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

std::string GenerateHash(TagCriteria& c) {
  Normalize(c);
  return MD5Hex(String(c));
}

std::string GenerateHash(const TagUpsert& u) {
  std::vector<std::string> hashes;
  hashes.reserve(size_t(u.criteria_size()));
  for (const TagCriteria& c : u.criteria()) {
    TagCriteria copy = c;
    hashes.push_back(GenerateHash(copy));
  }
  return TagHashFromCriteriaHashes(hashes);
}

std::string TagHashFromCriteriaHashes(std::vector<std::string>& hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string all;
  for (const std::string& h : hashes) all += h;
  return MD5Hex(all);
}

bool DirectionAppliesToSource(const TagCriteria& c) {
  const std::string d = ToUpper(c.direction());
  return d.empty() || d == "SRC" || d == "EITHER";
}

bool DirectionAppliesToDestination(const TagCriteria& c) {
  const std::string d = ToUpper(c.direction());
  return d.empty() || d == "DST" || d == "EITHER";
}

// --- a user's JSON object ---

std::optional<uint32_t> userNumber(const api::json::Value& v) {
  if (v.is_string()) return parseExactUint32(v.get_ref<const std::string&>());
  if (v.is_number()) return parseExactUint32(runtime::Sprintf("%v", v.get<double>()));
  return std::nullopt;
}

UserJSONResult UpdateFromUserJSON(TagCriteria& c, const api::json::Value& obj) {
  UserJSONResult result;
  if (!obj.is_object()) return result;
  auto refuse = [&](std::string_view key, std::string_view message) {
    result.problems[std::string(key)] = std::string(message);
    result.ok = false;
  };

  if (auto it = obj.find("direction"); it != obj.end()) {
    if (!it->is_string()) {
      refuse("direction", "Must be a string");
    } else {
      const std::string d = ToUpper(it->get_ref<const std::string&>());
      if (d.empty() || d == "SRC" || d == "DST" || d == "EITHER") {
        c.set_direction(d);
      } else {
        refuse("direction", "Must be 'src', 'dst', 'either'");
      }
    }
  }
  if (auto it = obj.find("protocol"); it != obj.end()) {
    if (std::optional<std::vector<uint32_t>> l = toUint32Array(*it)) {
      c.mutable_protocols()->Assign(l->begin(), l->end());
    } else {
      refuse("protocol", "Must be an array of non-negative integers");
    }
  }
  if (auto it = obj.find("tcp_flags"); it != obj.end()) {
    std::optional<uint32_t> n = userNumber(*it);
    if (n && *n <= 255) {
      c.set_tcpflags(*n);
    } else {
      refuse("tcp_flags", "Must be an integer between 0-255");
    }
  }
  for (const TextListKey& k : TEXT_LIST_KEYS) {
    auto it = obj.find(k.key);
    if (it == obj.end()) continue;
    if (std::optional<std::vector<std::string>> l = toStringArray(*it)) {
      setTexts(k.mut(c), std::move(*l));
    } else {
      refuse(k.key, "Must be an array of strings");
    }
  }
  return result;
}

// --- JSON forms ---

std::string MarshalJSON(const FlexStringCriteria& m) { return marshal(m); }
std::string MarshalJSON(const TagCriteria& m) { return marshal(m); }
std::string MarshalJSON(const TagUpsert& m) { return marshal(m); }
std::string MarshalJSON(const TagDelete& m) { return marshal(m); }
std::string MarshalJSON(const TagIngestBatchPart& m) { return marshal(m); }
std::string MarshalJSON(const TagIngestBatchPartInternal& m) { return marshal(m); }
std::string MarshalJSON(const TagUpsertInternal& m) { return marshal(m); }
std::string MarshalJSON(const TagDeleteInternal& m) { return marshal(m); }
std::string MarshalJSON(const TagChangeEventBatch& m) { return marshal(m); }
std::string MarshalJSON(const PortalCustomDimensionDeleteBatch& m) { return marshal(m); }
std::string MarshalJSON(const PersistQueueToDBBatch& m) { return marshal(m); }
std::string MarshalJSON(const LoadTagFromDBBatch& m) { return marshal(m); }
std::string MarshalJSON(const ActiveCompanyPing& m) { return marshal(m); }

}  // namespace flx::tagging
