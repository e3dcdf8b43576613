#include "tagging/criteria/validate.h"

#include "prefix/address.h"
#include "runtime/format.h"
#include "tagging/criteria/flex_fields.h"
#include "tagging/criteria/parse.h"
#include "tagging/stop.h"
#include "tagging/text_case.h"

namespace flx::tagging {

namespace {

namespace gp = google::protobuf;
using Texts = gp::RepeatedPtrField<std::string>;

bool allAddresses(const Texts& list) {
  for (const std::string& a : list) {
    if (!prefix::ParseIPFromString(a).ok()) return false;
  }
  return true;
}

std::vector<std::string_view> views(const Texts& list) {
  return std::vector<std::string_view>(list.begin(), list.end());
}

class RecordCheck {
 public:
  explicit RecordCheck(Problems& p) : p_(p) {}

  void put(std::string_view key, std::string message) {
    if (!message.empty()) p_[std::string(key)] = std::move(message);
  }
  // A list of at most `max` entries (countMessage otherwise), each accepted by `parse`, which
  // appends its messages to the accumulator it is given.
  template <typename List, typename Parse>
  void limited(std::string_view key, const List& list, size_t max, const char* countMessage,
               Parse parse) {
    if (list.empty()) return;
    if (size_t(list.size()) > max) return put(key, runtime::Sprintf(countMessage, list.size()));
    std::string errs;
    parse(list, &errs);
    put(key, std::move(errs));
  }
  void counted(std::string_view key, const Texts& list, size_t max, const char* countMessage) {
    if (size_t(list.size()) > max) put(key, runtime::Sprintf(countMessage, list.size()));
  }
  void addresses(std::string_view key, const Texts& list, const char* message) {
    if (!list.empty() && !allAddresses(list)) put(key, message);
  }

 private:
  Problems& p_;
};

constexpr size_t NO_LIMIT = ~size_t(0);

}  // namespace

const re2::RE2& validTagValueRegexp() {
  static const re2::RE2* const re = [] {
    auto* r = new re2::RE2(VALID_TAG_VALUE_PATTERN, re2::RE2::Quiet);
    if (!r->ok())
      ConsistencyStop(runtime::Sprintf("Cannot compile validTagValueRegexp: %s", r->error()));
    return r;
  }();
  return *re;
}

Validation validateFlexStringCriteria(const gp::RepeatedPtrField<FlexStringCriteria>& list) {
  Validation v;
  for (const FlexStringCriteria& e : list) {
    if (!EqualFold(e.action(), "exact") && !EqualFold(e.action(), "prefix")) {
      appendErrorMessage(&v.message, "Invalid 'action'");
    }
    if (e.value().empty()) {
      appendErrorMessage(&v.message, "missing 'value'");
    } else if (e.value().size() > MAX_FLEX_STRING_VALUE_BYTES) {
      appendErrorMessage(&v.message, "'value' too long");
    }
  }
  v.valid = v.message.empty();
  return v;
}

CriteriaValidation Validate(const TagCriteria& c, bool isPopulator) {
  CriteriaValidation result;
  RecordCheck check(result.problems);

  if (!c.direction().empty()) {
    const std::string d = ToUpper(c.direction());
    if (isPopulator) {
      if (d != "SRC" && d != "DST" && d != "EITHER") {
        check.put("direction", "Must be 'src', 'dst', or 'either'");
      }
    } else if (d != "EITHER") {
      check.put("direction", "Must be '' or 'either' for tags");
    }
  }
  check.limited("port", c.portranges(), MAX_RANGES, "Too many port ranges: found %d, allowed: 100",
                [](const Texts& l, std::string* e) { ParsePorts(l, e); });
  check.limited("protocol", c.protocols(), MAX_RANGES, "Too many protocols: found %d, allowed: 100",
                [](const auto& l, std::string* e) { ParseProtocols(l, e); });
  check.limited("asn", c.asnranges(), MAX_RANGES, "Too many ASN ranges: found %d, allowed: 100",
                [](const Texts& l, std::string* e) { ParseASNs(l, e); });
  check.limited("vlans", c.vlanranges(), NO_LIMIT, "",
                [](const Texts& l, std::string* e) { ParseVLans(l, e); });
  check.counted("lasthop_as_name", c.lasthopasnnames(), MAX_AS_NAMES,
                "Too many last-hop AS names: found %d, allowed: 500");
  check.limited("nexthop_asn", c.nexthopasnranges(), MAX_RANGES,
                "Too many next-hop ASN ranges: found %d, allowed: 100",
                [](const Texts& l, std::string* e) { ParseASNs(l, e); });
  check.counted("nexthop_as_name", c.nexthopasnnames(), MAX_AS_NAMES,
                "Too many next-hop AS names: found %d, allowed: 500");
  check.limited("bgp_aspath", c.bgpaspaths(), NO_LIMIT, "",
                [](const Texts& l, std::string* e) { SanitizeBGPASPaths(views(l), e); });
  check.limited("bgp_community", c.bgpcommunities(), NO_LIMIT, "",
                [](const Texts& l, std::string* e) { SanitizeBGPCommunities(views(l), e); });
  if (c.tcpflags() > 255) check.put("tcp_flags", "invalid tcp flags: must be 0-255");
  check.addresses("addr", c.ipaddresses(), "Invalid IP address(es)");
  check.limited("mac", c.macaddresses(), NO_LIMIT, "",
                [](const Texts& l, std::string* e) { SanitizeMACAddresses(views(l), e); });
  check.counted("site", c.sitenameregexes(), MAX_SITE_NAMES,
                "Too many site names: found %d, allowed: 500");
  check.counted("device_type", c.devicetyperegexes(), MAX_DEVICE_TYPES,
                "Too many device types: found %d, allowed: 100");
  check.addresses("nexthop", c.nexthopipaddresses(), "Invalid next-hop IP address(es)");

  // Whether the record has a criterion: any of these lists, valid or not, or the TCP flags ...
  bool has = c.tcpflags() != 0;
  for (const Texts* l :
       {&c.portranges(), &c.asnranges(), &c.vlanranges(), &c.lasthopasnnames(),
        &c.nexthopasnranges(), &c.nexthopasnnames(), &c.bgpaspaths(), &c.bgpcommunities(),
        &c.ipaddresses(), &c.macaddresses(), &c.countrycodes(), &c.sitenameregexes(),
        &c.devicetyperegexes(), &c.interfacenameregexes(), &c.devicenameregexes(),
        &c.nexthopipaddresses()}) {
    has = has || !l->empty();
  }
  has = has || !c.protocols().empty();

  // ... or a flexible list: an address list as it is, a string or integer list once valid.
  for (const criteriafields::FlexStringField& f : criteriafields::FLEX_STRING_FIELDS) {
    const criteriafields::FlexStrings& list = f.get(c);
    if (list.empty()) continue;
    const Validation v = validateFlexStringCriteria(list);
    check.put(criteriafields::JSONKey(f.number), v.message);
    has = has || v.valid;
  }
  for (const criteriafields::FlexTextField& f : criteriafields::FLEX_TEXT_FIELDS) {
    const Texts& list = f.get(c);
    if (list.empty()) continue;
    const std::string& key = criteriafields::JSONKey(f.number);
    std::string message;
    switch (f.kind) {
      case criteriafields::TextKind::Addresses:
        check.addresses(key, list, "Invalid IP address(es)");
        has = true;
        continue;
      case criteriafields::TextKind::Uint32Ranges:
        message = NewFlexUint32RangesFromStrings(list).Message;
        break;
      case criteriafields::TextKind::Uint64Ranges:  // app_protocol too
        message = NewFlexUint64RangesFromStrings(list).Message;
        break;
    }
    has = has || message.empty();
    check.put(key, std::move(message));
  }
  if (!has) check.put("", "Missing criteria");
  result.valid = result.problems.empty();
  return result;
}

Validation Validate(const TagUpsert& u, uint32_t fieldID, bool isStringType) {
  Validation v;
  auto add = [&](std::string_view part) { appendErrorMessage(&v.message, part); };
  auto putFirst = [&] {
    v.message = v.message.empty() ? "Missing criteria" : "Missing criteria; " + v.message;
  };
  const std::string& value = u.value();
  if (isStringType) {
    if (value.empty()) {
      add("value: Missing");
    } else if (fieldID != 0) {
      if (value.size() > MAX_POPULATOR_VALUE_BYTES) {
        add("value: Must be between 1-128 characters long");
      }
    } else {
      if (value.size() > MAX_TAG_VALUE_BYTES) add("value: Must be between 1-20 characters long");
      if (!re2::RE2::FullMatch(value, validTagValueRegexp())) {
        add("value: Must only consist of alphanumeric characters, underscore, and dash");
      }
    }
  } else if (!parseExactUint32(value)) {
    add("value: Invalid for uint32 custom dimension");
  }
  if (u.criteria().empty()) putFirst();
  for (const TagCriteria& c : u.criteria()) {
    for (const auto& [key, message] : Validate(c, fieldID != 0).problems) {
      if (key.empty()) {
        putFirst();
      } else {
        add(key + ": " + message);
      }
    }
  }
  v.valid = v.message.empty();
  return v;
}

Validation Validate(const TagDelete& d) {
  if (d.value().empty()) return {false, "value cannot be empty"};
  return {};
}

}  // namespace flx::tagging
