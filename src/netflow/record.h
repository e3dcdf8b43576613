// Decoded fields and the per-template layout shared by the NetFlow v9 and IPFIX decoders.
//
// A template is compiled once when it is registered: every field's element entry and value
// converter is resolved then, so decoding a record costs no table lookup and no allocation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "netflow/translate.h"

namespace flx::netflow {

class Template;

// One decoded field. The raw bytes point into the decoded message's own copy of the datagram
// (or into the caller's datagram on the visitor path) and stay valid as long as that does.
struct Field {
  translate::Value value;  // kind None: not translated, or element unknown
  const translate::InformationElementEntry* entry = nullptr;  // null: unknown element
  uint32_t enterprise = 0;  // the specifier's enterprise number (0 for v9)
  uint16_t id = 0;          // IPFIX element id (enterprise bit removed) or v9 field type
  uint16_t length = 0;      // the specifier's length (65535 in IPFIX: variable length)
  bool translated = false;  // false: the record was not translated at all

  std::span<const uint8_t> Bytes() const { return value.bytes; }
  std::string_view Name() const {
    return entry ? std::string_view(entry->Name) : std::string_view();
  }
};

struct FieldPlan {
  uint32_t enterprise = 0;
  uint16_t id = 0;
  uint16_t length = 0;
  bool variable = false;
  translate::FieldType type = translate::FieldType::None;
  translate::Converter conv;
  const translate::InformationElementEntry* entry = nullptr;
};

// The compiled form of one specifier list.
struct Layout {
  std::vector<FieldPlan> plans;
  uint64_t fixedSize = 0;  // sum of the fixed lengths (variable fields excluded)
  uint64_t minSize = 0;    // fewest bytes a record can take (a variable field takes at least 1)
  bool variable = false;

  void Add(uint32_t enterprise, uint16_t id, uint16_t length, bool variable,
           const translate::ElementTable& table);
};

// How the decoding of a data or options data set ended. Its records are decoded whole; what
// follows the last one is padding only when it is all zero bytes.
enum class SetEnd : uint8_t {
  Whole,        // every record decoded, and what was left (if anything) zero padding
  NoTemplate,   // kept raw: the session held no template for its id (data before its template)
  CutRecord,    // it ends in part of a record: fewer bytes than a record, not all zero, or a
                // record whose variable-length field runs past the set
  FieldBudget,  // the datagram's field budget ran out: its remaining records were not decoded
};

// The general form's decoded records and sets, alike in v9 and IPFIX but for the set's header
// (`H`: a v9 flowset header or an IPFIX set header). The spans point into the stores of the
// message that holds them; first_ and count_ are positions in those stores.
struct DataRecord {
  uint16_t TemplateID = 0;
  std::span<const Field> Fields;
  size_t first_ = 0, count_ = 0;  // position in the message's field store
};
struct OptionsDataRecord {
  uint16_t TemplateID = 0;
  std::span<const Field> ScopeFields;
  std::span<const Field> Fields;
  size_t first_ = 0, scopeCount_ = 0, fieldCount_ = 0;
};

template <class H>
struct BasicDataSet {
  H Header;
  std::span<const uint8_t> Bytes;  // the body, only for a set kept raw (no template yet)
  std::span<const DataRecord> Records;
  SetEnd End = SetEnd::Whole;
  uint16_t Rest = 0;  // the bytes left undecoded (NoTemplate: the body)
  size_t first_ = 0, count_ = 0;
};
template <class H>
struct BasicOptionsDataSet {
  H Header;
  std::span<const uint8_t> Bytes;  // never filled
  std::span<const OptionsDataRecord> Records;
  SetEnd End = SetEnd::Whole;  // never NoTemplate: a set without its template is a data set
  uint16_t Rest = 0;
  size_t first_ = 0, count_ = 0;
};

// The stores a decoded v9 packet's or IPFIX message's spans point into. Kept across calls (reuse
// one packet or message): they keep their capacity, so the steady state allocates nothing.
struct DecodedStores {
  std::vector<uint8_t> buffer_;
  std::vector<Field> fields_;
  std::vector<DataRecord> records_;
  std::vector<OptionsDataRecord> optionsRecords_;
};

// A data record seen on the fast path. The spans are valid during the call only.
struct RecordView {
  uint16_t version = 0;  // 9 or 10
  uint32_t sourceID = 0;
  uint32_t exportTime = 0;  // header seconds
  uint32_t sysUpTime = 0;   // v9 header only
  uint16_t templateID = 0;
  bool options = false;
  std::span<const Field> scopeFields;  // options records only
  std::span<const Field> fields;
  const Template* tmpl = nullptr;
  const Layout* layout = nullptr;  // data records: the template's compiled fields
};

// Receives data records as they are decoded (the fast path of Decoder::Read).
class RecordVisitor {
 public:
  virtual ~RecordVisitor() = default;
  virtual void OnRecord(const RecordView& record) = 0;
  // A run of `count` data records of one template whose records all take `size` bytes, back to
  // back in `bytes` (the fields of `records` are empty). A visitor that returns true takes them as
  // they are, and OnRecord is not called for them; false: each is decoded and handed to OnRecord.
  virtual bool OnRecords(const RecordView& records, std::span<const uint8_t> bytes, size_t count,
                         size_t size) {
    (void)records, (void)bytes, (void)count, (void)size;
    return false;
  }
};

// The most fields one datagram may yield. A template of many zero-length fields and one short
// field would otherwise make a 64 KiB datagram yield about a billion fields; past this budget
// the set being decoded ends. Real datagrams stay far below it.
inline constexpr size_t MAX_FIELDS_PER_DATAGRAM = size_t(1) << 18;

namespace recorddetail {

enum class Fit { Ok, Short };

// Decodes one record of a layout from [*p, end) into out (layout.plans.size() entries) and
// advances *p. Short when the record does not fit whole; *p is then left where it was.
Fit DecodeRecord(const Layout& layout, const uint8_t** p, const uint8_t* end, Field* out,
                 bool translate);

}  // namespace recorddetail

}  // namespace flx::netflow
