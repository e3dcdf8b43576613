#include "flow/ipfix_plan.h"

namespace flx::flow {

using ipfixdetail::trimNul;
using ipfixdetail::valueText;
using netflow::Field;
using netflow::translate::ValueKind;
using netflow::translate::ValueKindName;

bool IPFix::convertAppId(const Field& f, uint32_t* id) {
  if (f.value.kind == ValueKind::Bytes) {
    auto b = f.value.bytes;
    if (b.size() > 4) {
      hit(BAD_FIELD_TYPE, [&] {
        return runtime::Sprintf(
            "ipfix parser returned unexpected octetArray length for field APPLICATION_ID: "
            "expected 4 or fewer bytes, but got %d: %v",
            b.size(), std::vector<uint8_t>(b.begin(), b.end()));
      });
      return false;
    }
    uint32_t v = 0;
    for (uint8_t c : b) v = (v << 8) | c;
    *id = v;
    return true;
  }
  hit(BAD_FIELD_TYPE, [&] {
    return runtime::Sprintf(
        "ipfix parser returned unexpected type for field APPLICATION_ID: expected octetArray, "
        "but got %s (%s): %v",
        ValueKindName(f.value.kind), valueText(f.value),
        std::vector<uint8_t>(f.value.bytes.begin(), f.value.bytes.end()));
  });
  return false;
}

void IPFix::getStringValue(const Field& f, std::string_view name, std::string* out) {
  if (f.value.kind != ValueKind::Text) {
    hit(BAD_FIELD_TYPE, [&] {
      return runtime::Sprintf(
          "ipfix parser returned unexpected type for field %s: expected string, but got %s (%s): "
          "%v",
          name, ValueKindName(f.value.kind), valueText(f.value),
          std::vector<uint8_t>(f.value.bytes.begin(), f.value.bytes.end()));
    });
    out->clear();
    return;
  }
  std::string_view s = trimNul(f.value.text());
  if (s.size() > MAX_APP_TEXT) {
    size_t n = MAX_APP_TEXT;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;  // whole characters
    s = s.substr(0, n);
  }
  out->assign(s);
}

void IPFix::saveIpfixOptionsData(std::span<const Field> scope, std::span<const Field> fields) {
  if (scope.size() != 1 || !scope[0].translated || scope[0].enterprise != 0 ||
      scope[0].id != APPLICATION_ID) {
    return;
  }
  uint32_t id = 0;
  if (!convertAppId(scope[0], &id)) return;
  NbarApp app;
  if (const NbarApp* old = optionsTracker_.Find(id)) app = *old;
  for (const Field& f : fields) {
    if (!f.translated) continue;
    for (const auto& row : NBAR_APP_ROWS) {
      if (row.enterprise == f.enterprise && row.element == f.id) {
        getStringValue(f, row.name, &(app.*row.member));
        break;
      }
    }
  }
  if (NbarApp* e = optionsTracker_.Entry(id)) *e = std::move(app);
}

void IPFix::saveV9OptionsData(std::span<const Field> scope, std::span<const Field> fields) {
  uint32_t id = 0;
  bool ok = false;
  for (const Field& f : scope) {
    if (f.translated && f.id == APPLICATION_ID) {
      ok = convertAppId(f, &id);
      break;
    }
  }
  if (!ok) {
    for (const Field& f : fields) {
      if (f.translated && f.id == APPLICATION_ID) {
        ok = convertAppId(f, &id);
        break;
      }
    }
  }
  if (!ok) return;
  NbarApp app;
  if (const NbarApp* old = optionsTracker_.Find(id)) app = *old;
  for (const Field& f : fields) {
    if (f.translated && f.id == APPLICATION_NAME) {
      getStringValue(f, "APPLICATION_NAME", &app.appName);
    }
  }
  if (NbarApp* e = optionsTracker_.Entry(id)) *e = std::move(app);
}

}  // namespace flx::flow
