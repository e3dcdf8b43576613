#include "netflow/record.h"

#include <cstring>

namespace flx::netflow {

using translate::Conv;
using translate::Value;

void Layout::Add(uint32_t enterprise, uint16_t id, uint16_t length, bool var,
                 const translate::ElementTable& table) {
  FieldPlan p;
  p.enterprise = enterprise;
  p.id = id;
  p.length = length;
  p.variable = var;
  p.entry = table.Find({enterprise, id});
  p.type = p.entry ? p.entry->Type : translate::FieldType::None;
  p.conv = translate::MakeConverter(p.type, length, var);
  plans.push_back(p);
  if (var) {
    variable = true;
    minSize += 1;
  } else {
    fixedSize += length;
    minSize += length;
  }
}

namespace recorddetail {

namespace {

inline uint64_t be(const uint8_t* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (uint64_t(p[0]) << 8) | p[1];
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
      return v;
    }
  }
}

inline void convertInto(const FieldPlan& plan, const uint8_t* p, size_t n, Value& v) {
  v.bytes = {p, n};
  v.kind = plan.conv.kind;
  switch (plan.conv.conv) {
    case Conv::Raw:
    case Conv::Mac:
    case Conv::Text:
    case Conv::IP:
      v.u = 0;
      break;
    case Conv::U8:
      v.u = p[0];
      break;
    case Conv::UBe:
      v.u = be(p, n);
      break;
    case Conv::TimeNs:
      v.u = be(p, 8);
      break;
    case Conv::TimeSec:
      v.i = static_cast<int64_t>(be(p, 4) * 1000000000ull);
      break;
    case Conv::TimeMs:
      v.i = static_cast<int64_t>(be(p, 8) * 1000000ull);
      break;
    case Conv::TimeUs:
      v.i = static_cast<int64_t>(be(p, 8) * 1000ull);
      break;
    default:
      v = translate::Convert(plan.conv, plan.type, {p, n});
      break;
  }
}

inline void fill(const FieldPlan& plan, Field& f) {
  f.entry = plan.entry;
  f.enterprise = plan.enterprise;
  f.id = plan.id;
  f.length = plan.length;
}

}  // namespace

Fit DecodeRecord(const Layout& layout, const uint8_t** pp, const uint8_t* end, Field* out,
                 bool translate) {
  const uint8_t* p = *pp;
  const size_t n = layout.plans.size();
  const FieldPlan* plans = layout.plans.data();
  if (!layout.variable) {
    if (static_cast<uint64_t>(end - p) < layout.fixedSize) return Fit::Short;
    if (translate) {
      for (size_t i = 0; i < n; i++) {
        const FieldPlan& plan = plans[i];
        Field& f = out[i];
        fill(plan, f);
        f.translated = true;
        if (plan.entry)
          convertInto(plan, p, plan.length, f.value);
        else
          f.value = Value(), f.value.bytes = {p, plan.length};
        p += plan.length;
      }
    } else {
      for (size_t i = 0; i < n; i++) {
        Field& f = out[i];
        fill(plans[i], f);
        f.translated = false;
        f.value = Value();
        f.value.bytes = {p, plans[i].length};
        p += plans[i].length;
      }
    }
    *pp = p;
    return Fit::Ok;
  }
  for (size_t i = 0; i < n; i++) {
    const FieldPlan& plan = plans[i];
    size_t len = plan.length;
    if (plan.variable) {
      if (p >= end) return Fit::Short;
      len = *p++;
      if (len == 255) {
        if (end - p < 2) return Fit::Short;
        len = (size_t(p[0]) << 8) | p[1];
        p += 2;
      }
    }
    if (static_cast<size_t>(end - p) < len) return Fit::Short;
    Field& f = out[i];
    fill(plan, f);
    f.translated = translate;
    if (translate && plan.entry) {
      if (plan.variable)
        f.value = translate::Bytes({p, len}, plan.type);
      else
        convertInto(plan, p, len, f.value);
    } else {
      f.value = Value();
      f.value.bytes = {p, len};
    }
    p += len;
  }
  *pp = p;
  return Fit::Ok;
}

}  // namespace recorddetail

}  // namespace flx::netflow
