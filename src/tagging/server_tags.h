// The service's part of tagging one batch, once its answer is in: the answer checked against its
// request and decoded, the AS numbers the records lack filled from it, and its tags, address
// mappings and the network classifier's columns written into the records after the local tag
// cache's results.
//
// All or nothing: CheckAnswer refuses an answer that does not fit its request before any record
// is touched (every per-address list as long as the request's list of that kind, every tag and
// mapping position inside the answer's lists, every tag and mapping that a position names
// decodable), so the two writing steps below never read outside the answer.
//
// Both writing steps spread the records over a BatchWorkers pool; each record is handled by
// exactly one task. A record's text fields and custom list are written by the task that handles
// it when every record of the batch lives in a message of its own; when records share a message
// (text and list setters allocate in it), the tasks only compute and the calling thread writes
// them all afterwards. The AS numbers are plain fields and are written in place either way.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/flx.h"
#include "runtime/result.h"
#include "tagging/batch_workers.h"
#include "tagging/classifier.h"
#include "tagging/flow_scan.h"
#include "tagging/flow_tag.h"
#include "tagging/map_recycler.h"
#include "tagging/request_builder.h"
#include "tagging/server_index.h"
#include "tagging/tag_cache.h"
#include "tagging/tagging.pb.h"

namespace flx::metrics {
class Logger;
}

namespace flx::tagging {

// The address mapping kinds (IPMapping's Type); any other kind is ignored.
inline constexpr uint32_t IPMappingTypeThreatHost = 1;
inline constexpr uint32_t IPMappingTypeBotNetController = 3;
inline constexpr uint32_t IPMappingTypeCDNAttributionInt = 4;

// The device's column ids the application writes (0: the device has no such column, nothing is
// written to it).
struct ServerTagColumns {
  uint32_t srcThreatHost = 0, dstThreatHost = 0;          // "SRC_THREAT_HOST", ...
  uint32_t srcThreatBotnetCC = 0, dstThreatBotnetCC = 0;  // "SRC_THREAT_BNETCC", ...
  uint32_t srcCDNInt = 0, dstCDNInt = 0;                  // "SRC_CDN_INT", ...
  uint32_t srcTrafficType = 0, dstTrafficType = 0;        // "TRF_ORIGINATION", ...
  uint32_t hostDirection = 0;                             // "host_direction"
  uint32_t app = 0;                                       // "application"
  uint32_t ottServiceName = 0;                            // "SERVICE_NAME" (read only)
  uint32_t srcCloud = 0, dstCloud = 0;                    // "src_cloud", "dst_cloud"
  uint32_t srcCloudService = 0, dstCloudService = 0;      // "src_cloud_service", ...
  uint32_t trafficProfileSimple = 0;                      // "simple_trf_prof"
  uint32_t flexTemplateName = 0;  // extensible "Application Name" (with a classifier only)
};

// A column id by name, 0 when the device has none.
using ColumnIDByName = std::function<uint32_t(std::string_view)>;
// Looks the columns up by their names; `extensibleByName` (the extensible column "Application
// Name") is asked only when `withClassifier`.
ServerTagColumns LookupServerTagColumns(const ColumnIDByName& column,
                                        const ColumnIDByName& extensibleByName,
                                        bool withClassifier);

// The answer's tags (HasInterfaceNameRegexes cleared: the service answers for interface names,
// the interface test below stands in) and mappings that some per-address list names, each
// decoded once, in answer order; the entries no list names are not decoded (their bytes are
// not looked at), so what an answer costs is bounded by what the batch can use.
struct DecodedAnswer {
  std::vector<ClientFlowTag> flowTags;
  std::vector<IPMapping> ipMappings;
  // By answer position: the entry of flowTags (ipMappings), -1 where no list names the position.
  std::vector<int32_t> tagAt, mappingAt;
  size_t unusedTags = 0, unusedMappings = 0;  // entries of the answer no list names

  // The answer's per-address lists of one kind laid out flat, each position already turned into
  // its entry of flowTags (ipMappings): list k is entries [start[k], start[k + 1]).
  struct Lists {
    std::vector<uint32_t> start{0};
    std::vector<uint32_t> entries;
    std::span<const uint32_t> operator[](size_t k) const {
      return std::span<const uint32_t>(entries).subspan(start[k], start[k + 1] - start[k]);
    }
    size_t size() const { return start.size() - 1; }
  };
  Lists ipv4Tags, ipv6Tags, macTags, ipv4Mappings, ipv6Mappings;

  const ClientFlowTag& TagAt(uint32_t position) const { return flowTags[size_t(tagAt[position])]; }
  const IPMapping& MappingAt(uint32_t position) const {
    return ipMappings[size_t(mappingAt[position])];
  }
};

// Checks the answer against the request it answers and decodes it. The error names the first
// misfit found ("IPv4TagIndexes has 3 entries for 4 IPv4 addresses", "tag position 7 of
// MACAddressIndexes[2] outside the 5 tags", "tag 3 does not decode: ..."). Only the tags and
// mappings that a position names are decoded.
runtime::Result<DecodedAnswer> CheckAnswer(const TagRequestBatch& request,
                                           const TagResponseBatch& answer);

// The request and answer of one batch, as the writing steps read them (only read). The builder
// holds the batch's records, added with AddRecord in batch order (CreateTagRequestFromFlows);
// its Positions say where each record's addresses are in the answer's lists.
struct BatchAnswer {
  const TagRequestBatchBuilder& builder;
  const TagResponseBatch& answer;
  const DecodedAnswer& decoded;
};

// The AS fill: a record's SrcAs (DstAs) of 0 takes the answer's AS number of its source
// (destination) address; a non-zero AS number is kept. The answer must have passed CheckAnswer.
void FillASNs(std::span<record::FLX> flows, const BatchAnswer& in, BatchWorkers& workers);

struct ServerTagSettings {
  ServerTagColumns columns;
  // The cache's interface test (true when the cache has no interface list for the tag).
  SNMPIDMatcher interfaceTest;
  MapRecycler* recycler = nullptr;  // the evaluated-tag sets; null: a set per side
  ClassifyFunc classify;            // the batch's; empty: no classifier, its columns not written
  metrics::Logger* log = nullptr;   // may be null
  std::string_view logPrefix;
};

struct ServerTagStats {
  uint64_t badCDNValues = 0;  // CDN mappings not applied (value not a 32-bit number)
};

// Applies the answer to every record: the service's tags after the local cache's texts (each
// side's text stays below MAX_TAG_TEXT before a tag is added), key-value tags over older values,
// the address mappings and the classifier's columns into the records' values, then both tag
// texts and the rebuilt custom list (the new entries in ForEachInAppendOrder's order) into the
// record. `local` (the cache's results for these records) gives the starting texts and its
// columns are the working values (left changed, their texts the answer's mappings' and copies of
// the classifier's; its texts too when the records share a message). The CDN values that are not
// numbers are logged once for the batch, with their count.
ServerTagStats CheckServerTags(std::span<record::FLX> flows, LocalTagResults& local,
                               const BatchAnswer& in, const FlowScan& scan,
                               const ServerTagSettings& settings, BatchWorkers& workers);

// The classifier's columns alone, for a batch the service did not tag (no connection, no
// answer, a refused answer, the throttle): every record gets the values the classifier step of
// CheckServerTags would give it, appended to its custom list after its own entries; nothing else
// of the record changes. `scan` null (no flexible-column mapping yet): the classifier reads
// empty STR02 and STR03 texts. Nothing is written without a classifier.
void WriteClassifierColumns(std::span<record::FLX> flows, const FlowScan* scan,
                            const ServerTagColumns& columns, const ClassifyFunc& classify,
                            BatchWorkers& workers);

// Reads a CDN attribution value: a signed decimal that fits 32 bits, as its two's-complement
// pattern; false for anything else.
bool ParseCDNValue(std::string_view text, uint32_t& out);

}  // namespace flx::tagging
