// IPFIX message decoding (RFC 7011): header, template and options template sets registered in
// the session, data and options data sets decoded against the templates held at that point.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "netflow/record.h"
#include "netflow/session.h"
#include "runtime/result.h"

namespace flx::netflow::ipfix {

struct MessageHeader {
  static constexpr size_t Len = 16;
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint32_t ExportTime = 0;
  uint32_t SequenceNumber = 0;
  uint32_t ObservationDomainID = 0;
};

struct SetHeader {
  static constexpr size_t Len = 4;
  uint16_t ID = 0;
  uint16_t Length = 0;
};

struct FieldSpecifier {
  uint16_t InformationElementID = 0;  // enterprise bit removed
  uint16_t Length = 0;                // 65535: variable length
  uint32_t EnterpriseNumber = 0;
  bool EnterpriseBitSet = false;

  bool IsEnterprise() const { return EnterpriseBitSet; }
  bool IsVariableLength() const { return Length == 65535; }
  size_t Len() const { return EnterpriseBitSet ? 8 : 4; }
};
using FieldSpecifiers = std::vector<FieldSpecifier>;

struct TemplateRecord final : Template {
  uint16_t TemplateID = 0;
  uint16_t FieldCount = 0;
  FieldSpecifiers Fields;
  Layout layout;  // compiled when registered

  uint16_t ID() const override { return TemplateID; }
  TemplateKind Kind() const override { return TemplateKind::IpfixTemplate; }
};

struct OptionsTemplateRecord final : Template {
  uint16_t TemplateID = 0;
  uint16_t FieldCount = 0;  // all fields, scope fields included
  FieldSpecifiers Fields;   // the non-scope fields
  uint16_t ScopeFieldCount = 0;
  FieldSpecifiers ScopeFields;
  Layout scopeLayout, layout;

  uint16_t ID() const override { return TemplateID; }
  TemplateKind Kind() const override { return TemplateKind::IpfixOptionsTemplate; }
};

struct TemplateSet {
  SetHeader Header;
  std::vector<std::shared_ptr<const TemplateRecord>> Records;
};
struct OptionsTemplateSet {
  SetHeader Header;
  std::vector<std::shared_ptr<const OptionsTemplateRecord>> Records;
};

using DataRecord = netflow::DataRecord;
using OptionsDataRecord = netflow::OptionsDataRecord;
using DataSet = BasicDataSet<SetHeader>;
using OptionsDataSet = BasicOptionsDataSet<SetHeader>;

// One decoded message. Reuse one Message across calls: its stores keep their capacity, so the
// steady state allocates nothing per record.
struct Message : DecodedStores {
  MessageHeader Header;
  std::vector<TemplateSet> TemplateSets;
  std::vector<OptionsTemplateSet> OptionsTemplateSets;
  std::vector<DataSet> DataSets;
  std::vector<OptionsDataSet> OptionsDataSets;
  // Bytes of the datagram past the message's length, when they are not all zero: nothing reads
  // them (records in them are lost).
  size_t Unread = 0;

  void Reset();
};

// Decodes one IPFIX message. session may be null (no templates, data sets kept raw); elements
// null means the built-in table. With a visitor, data records go to it as they are decoded
// and the message's data sets keep their headers only. The message holds what was decoded
// before an error.
// With `borrow` the decoded parts refer into `datagram` itself (which must then outlive every
// use of `out`) instead of into a copy of its body.
runtime::Error Read(std::span<const uint8_t> datagram, Session* session, Message& out,
                    RecordVisitor* visitor = nullptr,
                    const translate::ElementTable* elements = nullptr, bool borrow = false);

std::string String(const MessageHeader& h);
std::string String(const SetHeader& h);
std::string String(const FieldSpecifier& s);
std::string String(const FieldSpecifiers& s);
std::string String(const TemplateRecord& r);
std::string String(const OptionsTemplateRecord& r);

}  // namespace flx::netflow::ipfix
