// Records with custom columns for the unify tests: columns of every kind set from a table, and
// a record's columns as one line of text.
#pragma once

#include <string>
#include <vector>

#include "record/flx.h"

namespace flx::unify::testrecords {

using record::CustomValue_Which;

// A custom column of one kind on a record (appended to its list).
struct Col {
  Col(uint32_t i, CustomValue_Which k, uint64_t n = 0, std::string t = "", bool d = false)
      : id(i), kind(k), num(n), text(std::move(t)), dim(d) {}
  uint32_t id;
  CustomValue_Which kind;
  uint64_t num;
  std::string text;
  bool dim;
};

inline void setCustoms(record::FLX& r, const std::vector<Col>& cols) {
  record::Custom_List l = record::NewCustomList(r.Seg(), static_cast<uint32_t>(cols.size()));
  for (uint32_t i = 0; i < cols.size(); i++) {
    record::Custom c = l.At(i);
    c.SetId(cols[i].id);
    c.SetIsDimension(cols[i].dim);
    record::CustomValue v = c.Value();
    switch (cols[i].kind) {
      case CustomValue_Which::UINT32_VAL:
        v.SetUint32Val(static_cast<uint32_t>(cols[i].num));
        break;
      case CustomValue_Which::FLOAT32_VAL:
        v.SetFloat32Val(static_cast<float>(cols[i].num));
        break;
      case CustomValue_Which::STR_VAL:
        v.SetStrVal(cols[i].text);
        break;
      case CustomValue_Which::UINT64_VAL:
        v.SetUint64Val(cols[i].num);
        break;
      case CustomValue_Which::ADDR_VAL:
        v.SetAddrVal(record::Bytes(reinterpret_cast<const uint8_t*>(cols[i].text.data()),
                                   cols[i].text.size()));
        break;
      case CustomValue_Which::UINT16_VAL:
        v.SetUint16Val(static_cast<uint16_t>(cols[i].num));
        break;
      case CustomValue_Which::UINT8_VAL:
        v.SetUint8Val(static_cast<uint8_t>(cols[i].num));
        break;
    }
  }
  r.SetCustom(l);
}

// A record's columns as text, one "id:kind=value[d]" per column, in list order.
inline std::string customsText(const record::FLX& r) {
  std::string out;
  record::Custom_List l = r.Custom();
  for (uint32_t i = 0; i < l.Len(); i++) {
    record::Custom c = l.At(i);
    record::CustomValue v = c.Value();
    if (!out.empty()) out += " ";
    out += std::to_string(c.Id());
    switch (v.Which()) {
      case CustomValue_Which::UINT32_VAL:
        out += ":u32=" + std::to_string(v.Uint32Val());
        break;
      case CustomValue_Which::FLOAT32_VAL:
        out += ":f32=" + std::to_string(static_cast<int>(v.Float32Val()));
        break;
      case CustomValue_Which::STR_VAL:
        out += ":str=" + std::string(v.StrValBytes());
        break;
      case CustomValue_Which::UINT64_VAL:
        out += ":u64=" + std::to_string(v.Uint64Val());
        break;
      case CustomValue_Which::ADDR_VAL:
        out += ":addr=" +
               std::string(reinterpret_cast<const char*>(v.AddrVal().data()), v.AddrVal().size());
        break;
      case CustomValue_Which::UINT16_VAL:
        out += ":u16=" + std::to_string(v.Uint16Val());
        break;
      case CustomValue_Which::UINT8_VAL:
        out += ":u8=" + std::to_string(v.Uint8Val());
        break;
    }
    if (c.IsDimension()) out += "d";
  }
  return out;
}

}  // namespace flx::unify::testrecords
