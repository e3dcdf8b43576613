// An answer of the tagging service against a generated request: the answer check, and for an
// answer it accepts the AS fill and the server-tag application on the batch. Nothing may read
// outside the answer, and a side's tag text never grows past the limit.
//
// Input: a flags byte (bit 0: fit every per-address list to the request's length, bit 1: wrap
// every position into its list, bit 2: records share one message), a record count, three bytes
// per record (source address, destination address, MACs, each picked from a small pool), then the
// TagResponseBatch bytes. The fitting flags let the fuzzer get past the length and position
// checks to the decoding and the application.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_tagging_common.h"
#include "record/message.h"
#include "tagging/batch_tagging.h"
#include "tagging/batch_workers.h"
#include "tagging/flow_scan.h"
#include "tagging/request_builder.h"
#include "tagging/server_tags.h"
#include "tagging/wire.h"

using namespace flx;
using namespace flx::tagging;

namespace {

constexpr uint32_t V4[] = {0, 0x0A000001, 0x0A000002, 0xC0A80001};
const std::vector<uint8_t> V6[] = {
    std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    std::vector<uint8_t>(16, 0xFF)};
constexpr uint64_t MACS[] = {0, 1, 0x0000AABBCCDDEEFFull, 7};

void side(record::FLX& f, uint8_t pick, bool src) {
  const size_t k = pick % 6;
  if (k < 4)
    src ? f.SetIpv4SrcAddr(V4[k]) : f.SetIpv4DstAddr(V4[k]);
  else
    src ? f.SetIpv6SrcAddr(record::Bytes(V6[k - 4])) : f.SetIpv6DstAddr(record::Bytes(V6[k - 4]));
}

template <typename L>
void fit(L& lists, int want) {
  while (lists.size() > want) lists.RemoveLast();
  while (lists.size() < want) lists.Add();
}

void wrap(google::protobuf::RepeatedPtrField<IndexArray>& lists, int limit) {
  for (IndexArray& a : lists)
    for (uint32_t& p : *a.mutable_indexes()) p = limit > 0 ? p % uint32_t(limit) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InstallMapping();
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t n = data[1] % 32;
  if (size < 2 + 3 * n) return 0;
  const uint8_t* rec = data + 2;

  auto msg = std::make_shared<record::Message>();
  std::vector<record::Record> owned;
  std::vector<record::FLX> flows;
  for (size_t i = 0; i < n; i++) {
    if (flags & 4) {
      flows.push_back(record::NewFLX(msg->First()));
    } else {
      owned.push_back(record::NewFLX());
      flows.push_back(owned.back());
    }
    record::FLX& f = flows.back();
    side(f, rec[3 * i], true);
    side(f, rec[3 * i + 1], false);
    f.SetSrcEthMac(MACS[rec[3 * i + 2] % 4]);
    f.SetDstEthMac(MACS[(rec[3 * i + 2] >> 2) % 4]);
    f.SetProtocol(rec[3 * i + 2] >> 4);
    f.SetInputPort(rec[3 * i] >> 4), f.SetOutputPort(rec[3 * i + 1] >> 4);
    if (rec[3 * i + 2] & 0x80) f.SetSrcAs(65001);
  }

  auto made = CreateTagRequestFromFlows(1, flows);
  if (!made.ok()) std::abort();
  const BatchRequest& r = **made;
  const TagRequestBatch& request = r.request;

  TagResponseBatch answer;
  const size_t head = 2 + 3 * n;
  if (UnmarshalMessage({reinterpret_cast<const char*>(data + head), size - head}, answer)) return 0;
  const int v4 = request.ipv4addresses_size(), v6 = request.ipv6addresses_size(),
            macs = request.macaddresses_size();
  if (flags & 1) {
    fit(*answer.mutable_ipv4asns(), v4), fit(*answer.mutable_ipv6asns(), v6);
    fit(*answer.mutable_ipv4tagindexes(), v4), fit(*answer.mutable_ipv6tagindexes(), v6);
    fit(*answer.mutable_macaddressindexes(), macs);
    fit(*answer.mutable_ipv4ipmappingindexes(), v4);
    fit(*answer.mutable_ipv6ipmappingindexes(), v6);
  }
  if (flags & 2) {
    wrap(*answer.mutable_ipv4tagindexes(), answer.tags_size());
    wrap(*answer.mutable_ipv6tagindexes(), answer.tags_size());
    wrap(*answer.mutable_macaddressindexes(), answer.tags_size());
    wrap(*answer.mutable_ipv4ipmappingindexes(), answer.globalmappings_size());
    wrap(*answer.mutable_ipv6ipmappingindexes(), answer.globalmappings_size());
  }

  auto decoded = CheckAnswer(request, answer);
  if (!decoded.ok()) return 0;

  static BatchWorkers workers(2);
  static MapRecycler recycler;
  BatchAnswer in{r.builder, answer, *decoded};
  FillASNs(flows, in, workers);
  FlowScan scan = ScanFlows(std::span<const record::FLX>(flows));
  LocalTagResults local;
  local.Reset(n);
  ServerTagSettings settings;
  settings.columns = LookupServerTagColumns(
      [](std::string_view name) { return uint32_t(name.size()); }, nullptr, true);
  settings.recycler = &recycler;
  settings.classify = [](const record::FLX& f, uint32_t, uint32_t, std::string_view s2,
                         std::string_view s3) {
    ClassifierValues v;
    v.srcType = f.Protocol();
    v.application = s2, v.srcCloud = s3;  // the record's own texts
    return v;
  };
  (void)CheckServerTags(flows, local, in, scan, settings, workers);
  for (const record::FLX& f : flows)
    if (f.SrcFlowTagsBytes().size() > MAX_TAG_TEXT || f.DstFlowTagsBytes().size() > MAX_TAG_TEXT)
      std::abort();
  return 0;
}
