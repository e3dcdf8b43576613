// What the batch-path tests share: records of a batch (each in a message of its own, or all in
// one), the request of a batch as the batch path builds it, an answer filled per address, the
// device's column table and a logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/logger.h"
#include "record/flx.h"
#include "record/message.h"
#include "runtime/thread_annotations.h"
#include "tagging/batch_tagging.h"
#include "tagging/request_builder.h"
#include "tagging/server_tags.h"
#include "tagging/tagging.pb.h"
#include "tagging/wire.h"

namespace flx::tagging::testing {

// The records of one batch. Shared: all in one message; else each in a message of its own.
class TestBatch {
 public:
  explicit TestBatch(size_t n, bool shared) : shared_(shared) {
    if (shared) msg_ = std::make_shared<record::Message>();
    for (size_t i = 0; i < n; i++) {
      if (shared) {
        flows_.push_back(record::NewFLX(msg_->First()));
      } else {
        owned_.push_back(record::NewFLX());
        flows_.push_back(owned_.back());
      }
    }
  }
  std::vector<record::FLX>& Flows() { return flows_; }
  record::FLX& operator[](size_t i) { return flows_[i]; }
  size_t size() const { return flows_.size(); }
  bool Shared() const { return shared_; }

 private:
  bool shared_;
  std::shared_ptr<record::Message> msg_;
  std::vector<record::Record> owned_;
  std::vector<record::FLX> flows_;
};

// A batch's request as the batch path builds it.
inline std::unique_ptr<BatchRequest> RequestFor(std::span<const record::FLX> flows,
                                                uint64_t id = 1) {
  auto r = CreateTagRequestFromFlows(id, flows);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::make_unique<BatchRequest>();
}

// An answer by address: what each address gets; addresses not named get empty lists and AS 0.
struct AnswerSpec {
  std::vector<FlowTag> tags;
  std::vector<IPMapping> mappings;
  std::map<uint32_t, std::vector<uint32_t>> v4Tags, v4Maps;
  std::map<std::string, std::vector<uint32_t>> v6Tags, v6Maps;
  std::map<uint64_t, std::vector<uint32_t>> macTags;
  std::map<uint32_t, uint32_t> v4ASN;
  std::map<std::string, uint32_t> v6ASN;
};

inline void fillIndexes(IndexArray* a, const std::vector<uint32_t>* v) {
  if (v)
    for (uint32_t p : *v) a->add_indexes(p);
}
template <typename M, typename K>
const std::vector<uint32_t>* findIn(const M& m, const K& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

inline TagResponseBatch MakeAnswer(const TagRequestBatch& req, const AnswerSpec& s) {
  TagResponseBatch a;
  a.set_batchid(req.batchid());
  for (const FlowTag& t : s.tags) a.add_tags()->set_bytes(Marshal(t));
  for (const IPMapping& m : s.mappings) a.add_globalmappings()->set_bytes(Marshal(m));
  for (uint32_t v4 : req.ipv4addresses()) {
    fillIndexes(a.add_ipv4tagindexes(), findIn(s.v4Tags, v4));
    fillIndexes(a.add_ipv4ipmappingindexes(), findIn(s.v4Maps, v4));
    auto it = s.v4ASN.find(v4);
    a.add_ipv4asns(it == s.v4ASN.end() ? 0 : it->second);
  }
  for (const std::string& v6 : req.ipv6addresses()) {
    fillIndexes(a.add_ipv6tagindexes(), findIn(s.v6Tags, v6));
    fillIndexes(a.add_ipv6ipmappingindexes(), findIn(s.v6Maps, v6));
    auto it = s.v6ASN.find(v6);
    a.add_ipv6asns(it == s.v6ASN.end() ? 0 : it->second);
  }
  for (uint64_t mac : req.macaddresses())
    fillIndexes(a.add_macaddressindexes(), findIn(s.macTags, mac));
  return a;
}

inline IPMapping Mapping(uint32_t type, std::string value) {
  IPMapping m;
  m.set_type(type);
  m.set_value(std::move(value));
  return m;
}

// The device's columns of the application, by name (ids from 101 in table order).
inline const std::map<std::string, uint32_t>& DeviceColumns() {
  static const std::map<std::string, uint32_t> m = {
      {"SRC_THREAT_HOST", 101},   {"DST_THREAT_HOST", 102},   {"SRC_THREAT_BNETCC", 103},
      {"DST_THREAT_BNETCC", 104}, {"SRC_CDN_INT", 105},       {"DST_CDN_INT", 106},
      {"TRF_ORIGINATION", 107},   {"TRF_TERMINATION", 108},   {"host_direction", 109},
      {"application", 110},       {"SERVICE_NAME", 111},      {"src_cloud", 112},
      {"dst_cloud", 113},         {"src_cloud_service", 114}, {"dst_cloud_service", 115},
      {"simple_trf_prof", 116}};
  return m;
}
inline ColumnIDByName ColumnsWithout(std::vector<std::string> missing) {
  return [missing](std::string_view name) -> uint32_t {
    for (const std::string& m : missing)
      if (m == name) return 0;
    auto it = DeviceColumns().find(std::string(name));
    return it == DeviceColumns().end() ? 0 : it->second;
  };
}
inline constexpr uint32_t APP_NAME_ID = 120;  // the extensible "Application Name"

// Keeps every line.
class LinesLogger : public metrics::Logger {
 public:
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override {
    runtime::MutexLock lk(mu_);
    lines_.push_back({level, std::string(prefix) + std::string(text)});
  }
  std::vector<std::string> Lines(runtime::Level level) const {
    runtime::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& [l, t] : lines_)
      if (l == level) out.push_back(t);
    return out;
  }
  size_t Count(std::string_view part) const {
    runtime::MutexLock lk(mu_);
    size_t n = 0;
    for (const auto& [l, t] : lines_) n += t.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable runtime::Mutex mu_;
  std::vector<std::pair<runtime::Level, std::string>> lines_ FLX_GUARDED_BY(mu_);
};

// Texts a test's batch classifier makes up, kept as long as the classifier is (from several
// tasks at once).
class KeptTexts {
 public:
  std::string_view Keep(std::string s) {
    runtime::MutexLock lk(mu_);
    return texts_.emplace_back(std::move(s));
  }

 private:
  runtime::Mutex mu_;
  std::deque<std::string> texts_ FLX_GUARDED_BY(mu_);
};

// A record's custom entries as (id, number or text) in list order.
using CustomEntry = std::pair<uint32_t, std::string>;  // text "#n" for the number n
inline std::vector<CustomEntry> CustomEntries(const record::FLX& f) {
  std::vector<CustomEntry> out;
  const record::Custom_List l = f.Custom();
  for (uint32_t i = 0; i < l.Len(); i++) {
    const record::Custom c = l.At(i);
    if (c.Value().Which() == record::CustomValue_Which::STR_VAL)
      out.emplace_back(c.Id(), c.Value().StrVal());
    else
      out.emplace_back(c.Id(), "#" + std::to_string(c.Value().Uint32Val()));
  }
  return out;
}
inline CustomEntry EntryOf(uint32_t id, const Populator& p) {
  return {id, p.IsString() ? std::string(p.StringValue()) : "#" + std::to_string(p.IntValue())};
}

}  // namespace flx::tagging::testing
