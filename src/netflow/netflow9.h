// NetFlow v9 packet decoding (RFC 3954): header, template and options template flowsets
// registered in the session, data flowsets decoded against the templates held at that point.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "netflow/record.h"
#include "netflow/session.h"
#include "runtime/result.h"

namespace flx::netflow::netflow9 {

struct PacketHeader {
  static constexpr size_t Len = 20;
  uint16_t Version = 0;
  uint16_t Count = 0;
  uint32_t SysUpTime = 0;
  uint32_t UnixSecs = 0;
  uint32_t SequenceNumber = 0;
  uint32_t SourceID = 0;
};

struct FlowSetHeader {
  static constexpr size_t Len = 4;
  uint16_t ID = 0;
  uint16_t Length = 0;
};

struct FieldSpecifier {
  uint16_t Type = 0;
  uint16_t Length = 0;
};
using FieldSpecifiers = std::vector<FieldSpecifier>;

struct TemplateRecord final : Template {
  uint16_t TemplateID = 0;
  uint16_t FieldCount = 0;
  FieldSpecifiers Fields;
  Layout layout;

  uint16_t ID() const override { return TemplateID; }
  TemplateKind Kind() const override { return TemplateKind::V9Template; }
  // Bytes of one data record.
  uint64_t Size() const { return layout.fixedSize; }
};

struct OptionsTemplateRecord final : Template {
  uint16_t TemplateID = 0;
  uint16_t ScopeFieldCount = 0;  // scope length / 4
  FieldSpecifiers ScopeFields;
  uint16_t FieldCount = 0;  // option length / 4
  FieldSpecifiers Fields;
  Layout scopeLayout, layout;

  uint16_t ID() const override { return TemplateID; }
  TemplateKind Kind() const override { return TemplateKind::V9OptionsTemplate; }
};

struct TemplateFlowSet {
  FlowSetHeader Header;
  std::vector<std::shared_ptr<const TemplateRecord>> Records;
};
struct OptionsTemplateFlowSet {
  FlowSetHeader Header;
  std::vector<std::shared_ptr<const OptionsTemplateRecord>> Records;
};

using DataRecord = netflow::DataRecord;
using OptionsDataRecord = netflow::OptionsDataRecord;
using DataFlowSet = BasicDataSet<FlowSetHeader>;
using OptionsDataFlowSet = BasicOptionsDataSet<FlowSetHeader>;

// One decoded packet; reuse it across calls (see ipfix::Message).
struct Packet : DecodedStores {
  PacketHeader Header;
  std::vector<TemplateFlowSet> TemplateFlowSets;
  std::vector<OptionsTemplateFlowSet> OptionsTemplateFlowSets;
  std::vector<DataFlowSet> DataFlowSets;
  std::vector<OptionsDataFlowSet> OptionsDataFlowSets;
  // Bytes from a malformed flowset past the header's Count to the datagram's end, when they are
  // not all zero: the walk ended there (records in them are lost).
  size_t Unread = 0;

  void Reset();
};

// Decodes one v9 packet. The flowsets are walked to the end of the datagram: exporters put the
// number of records, or a wrong number, in Count. Errors of the first Count flowsets fail the
// packet; a malformed flowset beyond them ends the walk quietly, keeping what came before.
// With `borrow` the decoded parts refer into `datagram` itself (which must then outlive every
// use of `out`) instead of into a copy of its body.
runtime::Error Read(std::span<const uint8_t> datagram, Session* session, Packet& out,
                    RecordVisitor* visitor = nullptr,
                    const translate::ElementTable* elements = nullptr, bool borrow = false);

std::string String(const FieldSpecifier& s);
std::string String(const FieldSpecifiers& s);
std::string String(const TemplateRecord& r);
std::string String(const OptionsTemplateRecord& r);

}  // namespace flx::netflow::netflow9
