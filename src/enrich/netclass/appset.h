// The network classifier's two lookup sets, each built whole and never changed (a new one
// replaces it), so any number of threads read them without a lock:
//
//   ApplicationSet  the application of one end of a flow: the company's custom applications
//                   (network, protocol, port, AS number -> name; 0 stands for any value), else the
//                   registered service name of the protocol and port (runtime/services.h);
//   CloudSet        the public cloud and cloud service of an address, from the cloud map, a CSV
//                   file of (ignored, network, "cloud/service[/...]") records.
//
// Lookups take the address as bytes (4, or 16 with IPv4-mapped ones counted as IPv4) and return
// texts that point into the set (or into static tables): they stay valid while the set is held.
// They allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prefix/string_tree.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "sqlrelay/types.h"

namespace flx::enrich::netclass {

using sqlrelay::ApplicationIdent;

class ApplicationSet {
 public:
  using AsnTable = std::unordered_map<uint32_t, std::string>;
  using PortTable = std::unordered_map<uint32_t, AsnTable>;
  using ProtoTable = std::unordered_map<uint32_t, PortTable>;
  // The applications filed under one network.
  using Entry = ProtoTable;

  // (name, true) when the name is the registered default (possibly empty), (name, false) when a
  // custom application matched.
  std::pair<std::string_view, bool> GetApplication(std::span<const uint8_t> addr, uint32_t protocol,
                                                   uint32_t port, uint32_t asn) const;
  // Filings into the set: one per record, one more for each record mirrored to "::/0".
  int64_t Len() const { return size_; }

  // The registered name of (protocol, port): the port's name when the protocol has port names,
  // otherwise the protocol's own name; the empty text when there is none. Always a default.
  static std::pair<std::string_view, bool> getDefault(uint32_t protocol, uint32_t port);

  // GetApplication in two steps, for callers that find the network themselves: the entry of a
  // tag of the trees (null for none), then the name of (protocol, port, AS number) in an entry
  // (the default for a null one).
  const Entry* EntryOfTag(const std::string* tag) const;
  std::pair<std::string_view, bool> ApplicationOf(const Entry* entry, uint32_t protocol,
                                                  uint32_t port, uint32_t asn) const;
  // The trees of the networks (tag: the network's text, the key of its entry).
  const prefix::string_tree::TreeV4& V4Tree() const { return tagTreeV4_; }
  const prefix::string_tree::TreeV6& V6Tree() const { return tagTreeV6_; }

 private:
  friend runtime::Result<std::shared_ptr<const ApplicationSet>> NewApplicationSet(
      const std::vector<ApplicationIdent>&, runtime::Logger*, std::string);
  runtime::Logger* log_ = nullptr;
  std::string logPrefix_;
  prefix::string_tree::TreeV4 tagTreeV4_;
  prefix::string_tree::TreeV6 tagTreeV6_;
  int64_t size_ = 0;
  // address text (the trees' tag) -> protocol -> port -> AS number -> name
  std::unordered_map<std::string, ProtoTable> matches_;
};

// Builds the set from the records in order. An address text that does not parse fails the whole
// build with the parser's error; a network the tree refuses fails it with
// "Error adding app rule set %s: %s".
runtime::Result<std::shared_ptr<const ApplicationSet>> NewApplicationSet(
    const std::vector<ApplicationIdent>& apps, runtime::Logger* log, std::string logPrefix);

// The cloud names by the tag word of the map: "aws" -> "aws", "gcp" -> "gcp", "azr" -> "azure".
const std::unordered_map<std::string, std::string>& CLOUD_MAPS();

// What a cloud-map build skipped.
struct CloudSetCounts {
  int64_t badLines = 0;       // records the CSV reader refused ("Bad line")
  int64_t invalidClouds = 0;  // field 3 naming no known cloud ("Invalid Cloud: %s")
  int64_t badIPs = 0;         // field 2 not a network ("Bad IP: %s")
  int64_t shortRecords = 0;   // records of fewer than three fields, skipped
};

class CloudSet {
 public:
  // (cloud name, service name); two empty texts when no range holds the address.
  std::pair<std::string_view, std::string_view> GetCloud(std::span<const uint8_t> addr) const;
  // The same from the tag of the deepest range (null: none); the texts point into the tag.
  static std::pair<std::string_view, std::string_view> CloudOfTag(const std::string* tag);
  // The trees of the ranges (tag: "<3-letter word>/<service>").
  const prefix::string_tree::TreeV4& V4Tree() const { return tagTreeV4_; }
  const prefix::string_tree::TreeV6& V6Tree() const { return tagTreeV6_; }
  // Whether the file (a leading "!" removed) was modified after the set was read; false when
  // its status cannot be read.
  bool Newer(std::string_view path) const;
  int64_t Len() const { return size_; }
  const CloudSetCounts& Counts() const { return counts_; }

 private:
  friend runtime::Result<std::shared_ptr<const CloudSet>> NewCloudSetFromText(std::string_view,
                                                                              runtime::TimePoint,
                                                                              runtime::Logger*,
                                                                              std::string);
  runtime::Logger* log_ = nullptr;
  std::string logPrefix_;
  prefix::string_tree::TreeV4 tagTreeV4_;
  prefix::string_tree::TreeV6 tagTreeV6_;
  int64_t size_ = 0;
  runtime::TimePoint edate_;
  CloudSetCounts counts_;
};

// Reads the cloud map at path; "!" in front marks it optional: a missing optional file gives no
// set (null) and no error, with the line "cloud set does not exist at %s". Failing to stat, open
// or read the file, and a range the tree refuses, fail the build; bad records are logged,
// counted and skipped.
runtime::Result<std::shared_ptr<const CloudSet>> NewCloudSet(std::string_view path,
                                                             runtime::Logger* log,
                                                             std::string logPrefix);
// The same over the file's contents, with the modification time to remember.
runtime::Result<std::shared_ptr<const CloudSet>> NewCloudSetFromText(std::string_view text,
                                                                     runtime::TimePoint edate,
                                                                     runtime::Logger* log,
                                                                     std::string logPrefix);

}  // namespace flx::enrich::netclass
