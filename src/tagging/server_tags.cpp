#include "tagging/server_tags.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "metrics/logger.h"
#include "runtime/format.h"
#include "tagging/stop.h"
#include "tagging/wire.h"

namespace flx::tagging {

ServerTagColumns LookupServerTagColumns(const ColumnIDByName& column,
                                        const ColumnIDByName& extensibleByName,
                                        bool withClassifier) {
  ServerTagColumns c;
  const auto id = [&](std::string_view name) { return column ? column(name) : 0u; };
  c.srcThreatHost = id("SRC_THREAT_HOST");
  c.dstThreatHost = id("DST_THREAT_HOST");
  c.srcThreatBotnetCC = id("SRC_THREAT_BNETCC");
  c.dstThreatBotnetCC = id("DST_THREAT_BNETCC");
  c.srcCDNInt = id("SRC_CDN_INT");
  c.dstCDNInt = id("DST_CDN_INT");
  c.srcTrafficType = id("TRF_ORIGINATION");
  c.dstTrafficType = id("TRF_TERMINATION");
  c.hostDirection = id("host_direction");
  c.app = id("application");
  c.ottServiceName = id("SERVICE_NAME");
  c.srcCloud = id("src_cloud");
  c.dstCloud = id("dst_cloud");
  c.srcCloudService = id("src_cloud_service");
  c.dstCloudService = id("dst_cloud_service");
  c.trafficProfileSimple = id("simple_trf_prof");
  if (withClassifier && extensibleByName) c.flexTemplateName = extensibleByName("Application Name");
  return c;
}

bool ParseCDNValue(std::string_view text, uint32_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;
  }
  if (digits.empty() || digits.front() == '+') return false;
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = uint32_t(v);
  return true;
}

namespace {

// Every index list of one kind: as many entries as the request has addresses of that kind, every
// position inside a list of `limit` entries. The lists are copied flat into `out` (positions as
// they are) on the way.
runtime::Error checkIndexLists(const google::protobuf::RepeatedPtrField<IndexArray>& lists,
                               std::string_view name, int want, std::string_view kind, size_t limit,
                               std::string_view limitName, DecodedAnswer::Lists& out) {
  if (lists.size() != want)
    return runtime::Errorf("%s has %d entries for %d %s addresses", name, lists.size(), want, kind);
  out.start.clear();
  out.start.reserve(size_t(want) + 1);
  out.start.push_back(0);
  out.entries.clear();
  for (int k = 0; k < lists.size(); k++) {
    const auto& positions = lists[k].indexes();
    for (uint32_t p : positions)
      if (p >= limit)
        return runtime::Errorf("position %d of %s[%d] outside the %d %s", p, name, k, limit,
                               limitName);
    out.entries.insert(out.entries.end(), positions.begin(), positions.end());
    out.start.push_back(uint32_t(out.entries.size()));
  }
  return {};
}

}  // namespace

runtime::Result<DecodedAnswer> CheckAnswer(const TagRequestBatch& request,
                                           const TagResponseBatch& answer) {
  const int v4 = request.ipv4addresses_size(), v6 = request.ipv6addresses_size(),
            macs = request.macaddresses_size();
  if (answer.ipv4asns_size() != v4)
    return runtime::Errorf("IPv4ASNs has %d entries for %d IPv4 addresses", answer.ipv4asns_size(),
                           v4);
  if (answer.ipv6asns_size() != v6)
    return runtime::Errorf("IPv6ASNs has %d entries for %d IPv6 addresses", answer.ipv6asns_size(),
                           v6);
  const size_t tags = size_t(answer.tags_size()), mappings = size_t(answer.globalmappings_size());
  DecodedAnswer out;
  struct Lists {
    const google::protobuf::RepeatedPtrField<IndexArray>& lists;
    std::string_view name;
    int want;
    std::string_view kind;
    size_t limit;
    std::string_view limitName;
    DecodedAnswer::Lists& flat;
  };
  const Lists lists[] = {
      {answer.ipv4tagindexes(), "IPv4TagIndexes", v4, "IPv4", tags, "tags", out.ipv4Tags},
      {answer.ipv6tagindexes(), "IPv6TagIndexes", v6, "IPv6", tags, "tags", out.ipv6Tags},
      {answer.macaddressindexes(), "MACAddressIndexes", macs, "MAC", tags, "tags", out.macTags},
      {answer.ipv4ipmappingindexes(), "IPv4IPMappingIndexes", v4, "IPv4", mappings, "mappings",
       out.ipv4Mappings},
      {answer.ipv6ipmappingindexes(), "IPv6IPMappingIndexes", v6, "IPv6", mappings, "mappings",
       out.ipv6Mappings},
  };
  for (const Lists& l : lists)
    if (runtime::Error err =
            checkIndexLists(l.lists, l.name, l.want, l.kind, l.limit, l.limitName, l.flat))
      return err;

  // Only what a position names is decoded, in answer order.
  out.tagAt.assign(tags, -1);
  out.mappingAt.assign(mappings, -1);
  for (const Lists& l : lists) {
    std::vector<int32_t>& at = l.limitName == "tags" ? out.tagAt : out.mappingAt;
    for (uint32_t p : l.flat.entries) at[p] = 0;
  }
  for (size_t i = 0; i < tags; i++) {
    if (out.tagAt[i] < 0) {
      out.unusedTags++;
      continue;
    }
    auto tag = UnmarshalFlowTag(answer.tags(int(i)).bytes());
    if (!tag.ok()) return runtime::Errorf("tag %d does not decode: %s", i, tag.error().message());
    tag->set_hasinterfacenameregexes(false);
    out.tagAt[i] = int32_t(out.flowTags.size());
    out.flowTags.push_back(NewClientFlowTag(std::move(tag).value()));
  }
  for (size_t i = 0; i < mappings; i++) {
    if (out.mappingAt[i] < 0) {
      out.unusedMappings++;
      continue;
    }
    auto m = UnmarshalIPMapping(answer.globalmappings(int(i)).bytes());
    if (!m.ok()) return runtime::Errorf("mapping %d does not decode: %s", i, m.error().message());
    out.mappingAt[i] = int32_t(out.ipMappings.size());
    out.ipMappings.push_back(std::move(m).value());
  }
  // The flat lists name the decoded entries from here on.
  for (const Lists& l : lists) {
    const std::vector<int32_t>& at = l.limitName == "tags" ? out.tagAt : out.mappingAt;
    for (uint32_t& p : l.flat.entries) p = uint32_t(at[p]);
  }
  return out;
}

namespace {

// Where every record's addresses are in the answer: one entry per record of the batch.
std::span<const TagRequestBatchBuilder::RecordPositions> positionsOf(
    std::span<const record::FLX> flows, const BatchAnswer& in) {
  const auto at = in.builder.Positions();
  if (at.size() != flows.size()) ConsistencyStop("The request batch holds other records");
  return at;
}

}  // namespace

void FillASNs(std::span<record::FLX> flows, const BatchAnswer& in, BatchWorkers& workers) {
  const auto asOf = [&](IPType type, int32_t position, uint32_t& as) {
    switch (type) {
      case IPType::IPv4:
        as = in.answer.ipv4asns(position);
        return true;
      case IPType::IPv6:
        as = in.answer.ipv6asns(position);
        return true;
      case IPType::None:
        break;
    }
    return false;
  };
  const std::span<const TagRequestBatchBuilder::RecordPositions> at = positionsOf(flows, in);
  workers.ForEachChunk(flows.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      record::FLX& f = flows[i];
      const TagRequestBatchBuilder::RecordPositions& r = at[i];
      uint32_t as = 0;
      if (f.SrcAs() == 0 && asOf(r.sourceType, r.source, as)) f.SetSrcAs(as);
      if (f.DstAs() == 0 && asOf(r.destType, r.dest, as)) f.SetDstAs(as);
    }
  });
}

namespace {

// Whether every record lives in a message no other record of the batch uses.
bool messagesDistinct(std::span<const record::FLX> flows) {
  std::vector<const void*> segs;
  segs.reserve(flows.size());
  for (const record::FLX& f : flows) {
    if (!f.Seg()) continue;  // an empty handle writes nothing
    segs.push_back(f.Seg()->message());
  }
  std::sort(segs.begin(), segs.end());
  return std::adjacent_find(segs.begin(), segs.end()) == segs.end();
}

// Appends the record's values to its custom list in one rebuild: the record's entries first, in
// their order, then one per value, in append order. Nothing when it has none.
void appendColumns(record::FLX& f, CustomColumns columns) {
  if (columns.empty() || f.Seg() == nullptr) return;
  const record::Custom_List old = f.Custom();
  record::Custom_List list = record::NewCustomList(f.Seg(), old.Len() + uint32_t(columns.size()));
  if (list.Len() != old.Len() + columns.size()) return;  // the segment could not hold it
  uint32_t k = 0;
  for (; k < old.Len(); k++) list.Set(k, old.At(k));
  ForEachInAppendOrder(columns, [&](const ColumnValue& v) {
    record::Custom c = list.At(k++);
    c.SetId(v.id);
    if (v.value.IsString())
      c.Value().SetStrVal(v.value.StringValue());
    else
      c.Value().SetUint32Val(v.value.IntValue());
  });
  f.SetCustom(list);
}

// Writes the two tag texts and, when the record has values, the rebuilt custom list.
void writeRecord(record::FLX& f, std::string_view src, std::string_view dst,
                 CustomColumns columns) {
  if (f.Seg() == nullptr) return;  // an empty handle holds nothing to write
  f.SetSrcFlowTags(src);
  f.SetDstFlowTags(dst);
  appendColumns(f, columns);
}

// Grows a segment that every record shares once, by about what the writes will append (texts,
// the rebuilt custom lists and the texts they copy), rather than step by step while writing.
// `texts` (may be null) are the tag texts to be written, two per record.
void reserveForWrites(std::span<record::FLX> flows, const LocalTagResults* texts,
                      const BatchColumns& allColumns) {
  if (flows.empty() || flows[0].Seg() == nullptr) return;
  record::Segment* seg = flows[0].Seg();
  uint64_t words = 0;
  const auto textWords = [](size_t bytes) { return uint64_t(bytes) / 8 + 1; };
  for (size_t i = 0; i < flows.size(); i++) {
    if (flows[i].Seg() != seg) return;  // several segments: each grows as it must
    if (texts)
      words += textWords(texts->SourceTags[i].size()) + textWords(texts->DestTags[i].size());
    const CustomColumns columns = allColumns[i];
    if (columns.empty()) continue;
    // The new list (a tag word, then the entries); each copied entry may carry a text.
    const uint64_t entry = record::CUSTOM_DATA_WORDS + record::CUSTOM_POINTERS;
    const uint64_t old = flows[i].Custom().Len();
    words += (old + columns.size()) * entry + 1 + old * 4;
    for (const ColumnValue& v : columns)
      if (v.value.IsString()) words += textWords(v.value.StringValue().size());
  }
  (void)seg->Reserve(uint64_t(seg->sizeWords()) + words);
}

// The classifier's values of record i into its columns, each only into a column the device has
// (0 and empty values too), its texts kept by the writer (they may point into the record, which
// its write changes). `scan` null: the record's STR02 and STR03 read as empty.
void classifyInto(const ClassifyFunc& classify, const ServerTagColumns& c, const FlowScan* scan,
                  const record::FLX& f, size_t i, BatchColumns::Writer& columns) {
  const auto text = [&](int n) -> std::string_view {
    const record::CustomValue* v = scan ? scan->GetFlexStrValue(int(i), n) : nullptr;
    return v ? v->StrValBytes() : std::string_view();
  };
  const ClassifierValues r = classify(f, c.ottServiceName, c.flexTemplateName, text(2), text(3));
  const auto number = [&](uint32_t id, uint32_t v) {
    if (id) columns.Set(id, Populator::Number(v, 0));
  };
  const auto str = [&](uint32_t id, std::string_view v) {
    if (id) columns.Set(id, Populator::Text(columns.Keep(v)));
  };
  number(c.srcTrafficType, r.srcType);
  number(c.dstTrafficType, r.dstType);
  number(c.hostDirection, r.hostDirection);
  str(c.app, r.application);
  str(c.srcCloud, r.srcCloud);
  str(c.dstCloud, r.dstCloud);
  str(c.srcCloudService, r.srcCloudService);
  str(c.dstCloudService, r.dstCloudService);
  str(c.trafficProfileSimple, r.trafficProfile);
}

// The values a record is expected to get: the classifier's columns the device has, and a few for
// tags and mappings (a writer's first room).
size_t valuesPerRecord(const ServerTagColumns& c, bool classified) {
  size_t n = 4;
  if (classified)
    for (uint32_t id : {c.srcTrafficType, c.dstTrafficType, c.hostDirection, c.app, c.srcCloud,
                        c.dstCloud, c.srcCloudService, c.dstCloudService, c.trafficProfileSimple})
      n += id != 0;
  return n;
}

// One batch's application; the work of one record is `record(i)`.
class Application {
 public:
  Application(std::span<record::FLX> flows, const BatchAnswer& in, const FlowScan& scan,
              const ServerTagSettings& s)
      : flows_(flows),
        in_(in),
        positions_(positionsOf(flows, in)),
        scan_(scan),
        s_(s),
        c_(s.columns) {}

  // Record i with its two texts (the cache's, or copies of them in a worker's buffers), its
  // values written by the task's writer.
  void record(size_t i, std::string& src, std::string& dst, BatchColumns::Writer& columns) {
    const record::FLX& f = flows_[i];
    columns.Begin(i);
    const TagRequestBatchBuilder::RecordPositions& at = positions_[i];

    const Lists srcLists = lists(at.sourceType, at.source, at.sourceMAC);
    side(f, true, srcLists, f.InputPort(), src, columns);
    mappings(srcLists.mappings, c_.srcThreatHost, c_.srcCDNInt, c_.srcThreatBotnetCC, columns);
    const Lists dstLists = lists(at.destType, at.dest, at.destMAC);
    side(f, false, dstLists, f.OutputPort(), dst, columns);
    if (s_.classify) classifyInto(s_.classify, c_, &scan_, f, i, columns);
    mappings(dstLists.mappings, c_.dstThreatHost, c_.dstCDNInt, c_.dstThreatBotnetCC, columns);
  }

  // The first bad CDN value and the count, for the batch's one line.
  uint64_t BadCDNCount() const { return badCDN_.load(); }
  std::string FirstBadCDN() const {
    runtime::MutexLock lk(badMu_);
    return firstBadCDN_;
  }

 private:
  // A side's lists, as entries of the decoded tags and mappings.
  struct Lists {
    std::span<const uint32_t> tags;      // the address's tags (none without an address)
    std::span<const uint32_t> mappings;  // its mappings
    std::span<const uint32_t> macTags;   // the MAC's tags
  };

  Lists lists(IPType type, int32_t position, int32_t macPosition) const {
    const DecodedAnswer& d = in_.decoded;
    Lists l;
    switch (type) {
      case IPType::IPv4:
        l.tags = d.ipv4Tags[size_t(position)];
        l.mappings = d.ipv4Mappings[size_t(position)];
        break;
      case IPType::IPv6:
        l.tags = d.ipv6Tags[size_t(position)];
        l.mappings = d.ipv6Mappings[size_t(position)];
        break;
      case IPType::None:
        break;
    }
    l.macTags = d.macTags[size_t(macPosition)];
    return l;
  }

  void side(const record::FLX& f, bool source, const Lists& l, uint32_t interfaceID,
            std::string& text, BatchColumns::Writer& columns) {
    const std::vector<ClientFlowTag>& tags = in_.decoded.flowTags;
    TagIDSetPtr evaluated;
    if (!l.macTags.empty())
      evaluated = s_.recycler ? s_.recycler->GetUint64BoolMap() : std::make_unique<TagIDSet>();
    for (uint32_t e : l.tags) {
      const ClientFlowTag& tag = tags[e];
      if (evaluated) evaluated->Insert(tag.ID());
      candidate(f, source, tag, interfaceID, text, columns);
    }
    for (uint32_t e : l.macTags) {
      const ClientFlowTag& tag = tags[e];
      if (!evaluated->Insert(tag.ID())) continue;  // already tested through the address
      if (tag.Tag().hasipaddresses()) continue;    // address criteria: never through the MAC
      candidate(f, source, tag, interfaceID, text, columns);
    }
    if (evaluated && s_.recycler) s_.recycler->RecycleUint64BoolMap(std::move(evaluated));
  }

  void candidate(const record::FLX& f, bool source, const ClientFlowTag& tag, uint32_t interfaceID,
                 std::string& text, BatchColumns::Writer& columns) const {
    if (!s_.interfaceTest(interfaceID, tag.ID())) return;
    const FlowTag& t = tag.Tag();
    const auto matches = [&] {
      return source ? tag.MatchesFlowSource(f) : tag.MatchesFlowDestination(f);
    };
    if (t.iskvtag()) {
      const auto& kvs = source ? t.sourcetagkvs() : t.destinationtagkvs();
      if (kvs.empty()) return;
      const TagKV& kv = kvs[0];
      const Populator* held = columns.Find(kv.id());
      const bool older = (held != nullptr ? *held : Populator()).IsOlderThan(t.edateunixnano());
      if (older && matches())
        columns.Set(kv.id(), Populator::Number(kv.value(), t.edateunixnano()));
      return;
    }
    if (text.size() + t.tag().size() >= MAX_TAG_TEXT) return;
    if (!matches()) return;
    if (!text.empty()) text.push_back(',');
    text.append(t.tag());
  }

  void mappings(std::span<const uint32_t> entries, uint32_t threatHost, uint32_t cdn,
                uint32_t botnet, BatchColumns::Writer& columns) {
    for (uint32_t e : entries) {
      const IPMapping& m = in_.decoded.ipMappings[e];
      switch (m.type()) {
        case IPMappingTypeThreatHost:
          if (threatHost) columns.Set(threatHost, Populator::Text(m.value()));
          break;
        case IPMappingTypeCDNAttributionInt:
          if (cdn) {
            uint32_t v = 0;
            if (ParseCDNValue(m.value(), v))
              columns.Set(cdn, Populator::Number(v, 0));
            else
              badCDN(m.value());
          }
          break;
        case IPMappingTypeBotNetController:
          if (botnet) columns.Set(botnet, Populator::Text(m.value()));
          break;
        default:
          break;
      }
    }
  }

  void badCDN(const std::string& value) {
    if (badCDN_.fetch_add(1) == 0) {
      runtime::MutexLock lk(badMu_);
      firstBadCDN_ = value;
    }
  }

  std::span<record::FLX> flows_;
  const BatchAnswer& in_;
  std::span<const TagRequestBatchBuilder::RecordPositions> positions_;
  const FlowScan& scan_;
  const ServerTagSettings& s_;
  const ServerTagColumns& c_;
  std::atomic<uint64_t> badCDN_{0};
  mutable runtime::Mutex badMu_;
  std::string firstBadCDN_ FLX_GUARDED_BY(badMu_);
};

}  // namespace

void WriteClassifierColumns(std::span<record::FLX> flows, const FlowScan* scan,
                            const ServerTagColumns& columns, const ClassifyFunc& classify,
                            BatchWorkers& workers) {
  if (!classify || flows.empty()) return;
  // As in CheckServerTags: records in messages of their own are written by their task, records
  // that share a message by this thread once every task is done.
  const bool writeInTasks = messagesDistinct(flows);
  BatchColumns values;
  values.Reset(flows.size());
  const size_t perRecord = valuesPerRecord(columns, true);
  workers.ForEachChunk(flows.size(), [&](size_t begin, size_t end) {
    BatchColumns::Writer w(values, (end - begin) * perRecord);
    for (size_t i = begin; i < end; i++) {
      w.Begin(i);
      classifyInto(classify, columns, scan, flows[i], i, w);
      if (writeInTasks) appendColumns(flows[i], w.Values());
    }
  });
  if (writeInTasks) return;
  reserveForWrites(flows, nullptr, values);
  for (size_t i = 0; i < flows.size(); i++) appendColumns(flows[i], values[i]);
}

ServerTagStats CheckServerTags(std::span<record::FLX> flows, LocalTagResults& local,
                               const BatchAnswer& in, const FlowScan& scan,
                               const ServerTagSettings& settings, BatchWorkers& workers) {
  Application app(flows, in, scan, settings);
  const size_t perRecord = valuesPerRecord(settings.columns, bool(settings.classify));
  // Records in messages of their own are written by the task that handles them; records that
  // share a message are written here, once no task reads the batch any more.
  const bool writeInTasks = messagesDistinct(flows);
  workers.ForEachChunk(flows.size(), [&](size_t begin, size_t end) {
    BatchColumns::Writer columns(local.Columns, (end - begin) * perRecord);
    if (!writeInTasks) {
      for (size_t i = begin; i < end; i++)
        app.record(i, local.SourceTags[i], local.DestTags[i], columns);
      return;
    }
    // Two buffers with room for the longest texts, reused for every record of the chunk.
    std::string src, dst;
    src.reserve(TAG_TEXT_BUFFER_BYTES), dst.reserve(TAG_TEXT_BUFFER_BYTES);
    for (size_t i = begin; i < end; i++) {
      src.assign(local.SourceTags[i]), dst.assign(local.DestTags[i]);
      app.record(i, src, dst, columns);
      writeRecord(flows[i], src, dst, columns.Values());
    }
  });
  if (!writeInTasks) {
    reserveForWrites(flows, &local, local.Columns);
    for (size_t i = 0; i < flows.size(); i++)
      writeRecord(flows[i], local.SourceTags[i], local.DestTags[i], local.Columns[i]);
  }

  ServerTagStats stats;
  stats.badCDNValues = app.BadCDNCount();
  if (stats.badCDNValues > 0 && settings.log)
    settings.log->Errorf(settings.logPrefix,
                         "Error converting CDN_INT value %s to int (%d mappings of this batch)",
                         app.FirstBadCDN(), stats.badCDNValues);
  return stats;
}

}  // namespace flx::tagging
