#include "enrich/dnstag/client.h"

#include <google/protobuf/arena.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/clock.h"
#include "runtime/format.h"

namespace flx::enrich::dnstag {

namespace {

using Clock = std::chrono::system_clock;
constexpr uint32_t NONE = UINT32_MAX;

using V6Key = std::array<uint8_t, 32>;  // v6Unpack(first) followed by v6Unpack(second)
struct V6Hash {
  size_t operator()(const V6Key& k) const {
    uint64_t w[4];
    std::memcpy(w, k.data(), sizeof w);
    uint64_t h = w[0] * 0x9E3779B97F4A7C15ull ^ w[1];
    h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull ^ w[2];
    h = (h ^ (h >> 29)) * 0x94D049BB133111EBull ^ w[3];
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

V6Key v6Key(std::span<const uint8_t> first, std::span<const uint8_t> second, uint64_t* wrong,
            std::span<const uint8_t>* firstBad) {
  V6Key k;
  const uint64_t before = *wrong;
  auto a = v6Unpack(first, wrong);
  if (*wrong != before && firstBad->empty()) *firstBad = first;
  const uint64_t mid = *wrong;
  auto b = v6Unpack(second, wrong);
  if (*wrong != mid && firstBad->empty()) *firstBad = second;
  std::memcpy(k.data(), a.data(), 16);
  std::memcpy(k.data() + 16, b.data(), 16);
  return k;
}

// Go's %v of a byte list: the values in decimal between square brackets.
std::string byteList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s.push_back(' ');
    s += std::to_string(b[i]);
  }
  s.push_back(']');
  return s;
}

uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
struct V4Hash {
  size_t operator()(uint64_t k) const { return static_cast<size_t>(mix64(k)); }
};

// Key -> group index, insert-only, open addressing with linear probing, grown to stay at most
// half full: no allocation per key, one probe sequence in one array per lookup.
template <class Key, class Hash>
class GroupIndex {
 public:
  // The group of the key, or `group` stored for it now; and whether it was stored.
  std::pair<uint32_t, bool> tryEmplace(const Key& k, uint32_t group) {
    if ((count_ + 1) * 2 > vals_.size()) grow();
    size_t i = Hash{}(k)&mask_;
    while (vals_[i] != NONE) {
      if (keys_[i] == k) return {vals_[i], false};
      i = (i + 1) & mask_;
    }
    keys_[i] = k;
    vals_[i] = group;
    count_++;
    return {group, true};
  }
  uint32_t find(const Key& k) const {
    if (count_ == 0) return NONE;
    for (size_t i = Hash{}(k)&mask_; vals_[i] != NONE; i = (i + 1) & mask_) {
      if (keys_[i] == k) return vals_[i];
    }
    return NONE;
  }
  void reserve(size_t n) {
    while (vals_.size() < 2 * n) grow();
  }
  // Empty, with room for n keys: the table of an earlier batch is kept (its slots emptied) unless
  // it is more than sixteen times the size of this batch of `batch` records, so that a batch
  // writer's batches take no memory of their own.
  void reset(size_t n, size_t batch) {
    count_ = 0;
    if (vals_.size() > 16 * std::max<size_t>(batch, 32)) {
      keys_ = {};
      vals_ = {};
      mask_ = 0;
    } else {
      std::fill(vals_.begin(), vals_.end(), NONE);
    }
    reserve(n);
  }

 private:
  void grow() {
    const size_t cap = vals_.empty() ? 64 : vals_.size() * 2;
    std::vector<Key> keys(cap);
    std::vector<uint32_t> vals(cap, NONE);
    const size_t mask = cap - 1;
    for (size_t j = 0; j < vals_.size(); j++) {
      if (vals_[j] == NONE) continue;
      size_t i = Hash{}(keys_[j]) & mask;
      while (vals[i] != NONE) i = (i + 1) & mask;
      keys[i] = keys_[j];
      vals[i] = vals_[j];
    }
    keys_.swap(keys);
    vals_.swap(vals);
    mask_ = cap - 1;
  }
  std::vector<Key> keys_;
  std::vector<uint32_t> vals_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// The records of one group in batch order, as a list threaded through `next`.
struct Group {
  uint32_t head = NONE;
  uint32_t tail = NONE;
};

// What TagFlows works in, one per batch writer thread and reused batch after batch: the groups'
// indexes and lists, and the first block of the arena that holds the request and the reply.
struct Scratch {
  static constexpr size_t ARENA_BLOCK = 1 << 20;
  GroupIndex<uint64_t, V4Hash> v4Groups;
  GroupIndex<V6Key, V6Hash> v6Groups;
  std::vector<Group> groups;
  std::vector<uint32_t> next;
  std::vector<uint8_t> tagged;
  std::unique_ptr<char[]> arenaBlock;
};
thread_local Scratch t_scratch;

}  // namespace

std::array<uint8_t, 16> v6Unpack(std::span<const uint8_t> b, uint64_t* wrongLength) {
  std::array<uint8_t, 16> out{};
  if (b.size() != 16 && wrongLength) (*wrongLength)++;
  if (!b.empty()) std::memcpy(out.data(), b.data(), std::min<size_t>(b.size(), 16));
  return out;
}

void addCustoms(record::FLX& r, std::span<const std::pair<uint32_t, std::string_view>> cols) {
  const record::Custom_List old = r.Custom();
  const uint32_t n = old.Len();
  record::Custom_List list = record::NewCustomList(r.Seg(), n + static_cast<uint32_t>(cols.size()));
  if (list.Len() != n + cols.size()) return;  // no room in the record's message
  for (uint32_t i = 0; i < n; i++) list.Set(i, old.At(i));
  for (size_t j = 0; j < cols.size(); j++) {
    record::Custom c = list.At(n + static_cast<uint32_t>(j));
    c.SetId(cols[j].first);
    c.Value().SetStrVal(cols[j].second);
  }
  r.SetCustom(list);
}

Client::Client(runtime::Logger& log, Options opts)
    : opts_(opts),
      finderLog_(runtime::NewLimitedLog(log, runtime::Level::Error)),
      serviceLog_(runtime::NewLimitedLog(log, runtime::Level::Error)),
      connectedLog_(runtime::NewLimitedLog(log, runtime::Level::Info)),
      timeoutLog_(runtime::NewLimitedLog(log, runtime::Level::Error)),
      failedLog_(runtime::NewLimitedLog(log, runtime::Level::Error)),
      badV6Log_(runtime::NewLimitedLog(log, runtime::Level::Error)) {}

std::shared_ptr<grpc::Channel> Client::dial(const std::string& target, std::stop_token st) const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(opts_.maxReplyBytes);
  // A channel of its own subchannels, so that a closed connection is not found again.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> ch;
  try {
    ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!ch) return nullptr;
  const auto until = Clock::now() + opts_.connectTimeout;
  // Until it is up, refused (the back-off paces the next try) or out of time; in slices, so that
  // a stop is seen within 100 ms.
  grpc_connectivity_state state = ch->GetState(true);
  while (!st.stop_requested()) {
    if (state == GRPC_CHANNEL_READY) return ch;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) break;
    const auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(100));
    if (!ch->WaitForStateChange(state, slice) && Clock::now() >= until) break;
    state = ch->GetState(true);
  }
  return nullptr;
}

bool Client::pause(std::chrono::milliseconds& backoff, std::stop_token st) const {
  const bool go = runtime::SystemClock().SleepFor(backoff, st);
  backoff = std::min(backoff * 2, opts_.backoffMax);
  return go;
}

void Client::getDnsTagClient(std::stop_token st) {
  std::chrono::milliseconds backoff = opts_.backoffMin;
  while (!st.stop_requested()) {
    std::string target;
    while (target.empty()) {
      if (st.stop_requested()) return;
      auto ch = dial(tagdAddr_, st);
      if (!ch) {
        if (st.stop_requested()) return;
        finderLog_->Logf(LOG_PREFIX, "failed to connect to dnstagd service at %s", tagdAddr_);
        stats_.finderFailures++;
        if (!pause(backoff, st)) return;
        continue;
      }
      ::dnstag::FindDnsTagRequest req;
      req.set_companyid(static_cast<uint32_t>(cid_));
      req.set_deviceid(did_);
      ::dnstag::FindDnsTagReply reply;
      grpc::Status s;
      {
        grpc::ClientContext ctx;
        ctx.set_deadline(Clock::now() + opts_.findDeadline);
        std::stop_callback cancel(st, [&ctx] { ctx.TryCancel(); });
        s = ::dnstag::DnsTagFinder::NewStub(ch)->FindDnsTag(&ctx, req, &reply);
      }
      ch.reset();  // the finder is dialled afresh for every question
      if (st.stop_requested()) return;
      if (!s.ok()) {
        finderLog_->Logf(LOG_PREFIX, "dnstagd.FindDnsTag failed: %v", s.error_message());
        stats_.finderFailures++;
        if (!pause(backoff, st)) return;
        continue;
      }
      if (reply.target_size() == 0 || reply.target(0).empty()) {
        finderLog_->Logf(LOG_PREFIX, "dnstagd.FindDnsTag failed: %v",
                         "the reply names no dnstag service");
        stats_.emptyTargets++;
        if (!pause(backoff, st)) return;
        continue;
      }
      target = reply.target(0);
    }

    auto ch = dial(target, st);
    if (!ch) {
      if (st.stop_requested()) return;
      serviceLog_->Logf(LOG_PREFIX, "failed to connect to dnstag service at %s", target);
      stats_.connectFailures++;
      if (!pause(backoff, st)) return;
      continue;  // from the finder again
    }
    connectedLog_->Logf(LOG_PREFIX, "connected to dnstag service at %s", target);
    runtime::UniqueLock lk(mux_);
    conn_ = ch;
    grpc_ = std::make_shared<::dnstag::DnsTag::Stub>(ch);
    target_ = target;
    stats_.connects++;
    backoff = opts_.backoffMin;
    // Until a failed call drops the connection (or the stop).
    dropped_.wait(lk.Native(), st, [this]() FLX_REQUIRES(mux_) { return grpc_ == nullptr; });
  }
}

void Client::TagFlows(record::FLX_List batch) {
  std::vector<record::FLX> recs;
  recs.reserve(batch.Len());
  for (uint32_t i = 0; i < batch.Len(); i++) recs.push_back(batch.At(i));
  TagFlows(std::span<record::FLX>(recs));
}

void Client::TagFlows(std::span<record::FLX> batch) {
  std::shared_ptr<::dnstag::DnsTag::Stub> stub;
  {
    runtime::MutexLock lk(mux_);
    stub = grpc_;
  }
  if (!stub) return;

  // Each unordered address pair once, in the order of its first record.
  Scratch& sc = t_scratch;
  if (!sc.arenaBlock) sc.arenaBlock.reset(new char[Scratch::ARENA_BLOCK]);
  google::protobuf::ArenaOptions ao;
  ao.initial_block = sc.arenaBlock.get();
  ao.initial_block_size = Scratch::ARENA_BLOCK;
  ao.start_block_size = 16 << 10;
  ao.max_block_size = 1 << 20;  // a large reply in few blocks
  google::protobuf::Arena arena(ao);
  auto* req = google::protobuf::Arena::CreateMessage<::dnstag::GetTagsRequest>(&arena);
  auto* reply = google::protobuf::Arena::CreateMessage<::dnstag::GetTagsReply>(&arena);
  const size_t n = batch.size();
  auto& v4Groups = sc.v4Groups;
  auto& v6Groups = sc.v6Groups;
  v4Groups.reset(n, n);
  v6Groups.reset(0, n);
  std::vector<Group>& groups = sc.groups;
  groups.clear();
  groups.reserve(n);
  std::vector<uint32_t>& next = sc.next;
  next.assign(n, NONE);
  uint64_t wrong = 0;
  std::span<const uint8_t> firstBad;
  auto join = [&](uint32_t g, uint32_t i) {
    Group& gr = groups[g];
    if (gr.tail == NONE) {
      gr.head = i;
    } else {
      next[gr.tail] = i;
    }
    gr.tail = i;
  };
  for (uint32_t i = 0; i < n; i++) {
    const record::FLX& r = batch[i];
    const uint32_t s4 = r.Ipv4SrcAddr(), d4 = r.Ipv4DstAddr();
    if (s4 != 0 || d4 != 0) {
      const uint32_t first = std::max(s4, d4), second = std::min(s4, d4);
      auto [g, added] =
          v4Groups.tryEmplace(uint64_t{first} << 32 | second, static_cast<uint32_t>(groups.size()));
      if (added) {
        groups.emplace_back();
        auto* p = req->add_v4pairs();
        p->set_first(first);
        p->set_second(second);
      }
      join(g, i);
      continue;
    }
    const record::Bytes s6 = r.Ipv6SrcAddr(), d6 = r.Ipv6DstAddr();
    if (s6.empty() || d6.empty()) continue;
    const bool srcLarger = std::lexicographical_compare(d6.begin(), d6.end(), s6.begin(), s6.end());
    const record::Bytes first = srcLarger ? s6 : d6, second = srcLarger ? d6 : s6;
    auto [g, added] = v6Groups.tryEmplace(v6Key(first, second, &wrong, &firstBad),
                                          static_cast<uint32_t>(groups.size()));
    if (added) {
      groups.emplace_back();
      auto* p = req->add_v6pairs();
      p->set_first(first.data(), first.size());
      p->set_second(second.data(), second.size());
    }
    join(g, i);
  }

  const auto start = Clock::now();
  grpc::ClientContext ctx;
  ctx.set_deadline(start + opts_.getTagsDeadline);
  stats_.calls++;
  const grpc::Status s = stub->GetTags(&ctx, *req, reply);
  if (!s.ok()) {
    if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      timeoutLog_->Logf(LOG_PREFIX, "dnstag.GetTags timed out; these flows won't have OTT fields");
      timeouts_->Mark(1);
      stats_.timeouts++;
    } else {
      failedLog_->Logf(LOG_PREFIX, "dnstag.GetTags failed: %v", s.error_message());
      stats_.failures++;
      // gRPC reports a reply it cannot decode as a call that returned no message; an error
      // status the call ended with (INTERNAL from the service included) is an error reply.
      if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        stats_.tooLarge++;
      } else if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED &&
                 s.error_message() == "No message returned for unary request") {
        stats_.undecodable++;
      } else {
        stats_.errorReplies++;
      }
    }
    {
      runtime::MutexLock lk(mux_);
      // Only the connection this call used: another writer may have dropped it already, and
      // the task may have installed a new one since.
      if (grpc_ == stub) drop();
    }
    dropped_.notify_all();
    return;
  }
  latency_->Update(Clock::now() - start);

  std::vector<uint8_t>& tagged = sc.tagged;
  tagged.assign(n, 0);
  auto apply = [&](uint32_t g, const std::string& tag, const std::string& type,
                   const std::string& provider) {
    const std::pair<uint32_t, std::string_view> cols[] = {
        {serviceName_, tag}, {serviceType_, type}, {provider_, provider}};
    for (uint32_t i = groups[g].head; i != NONE; i = next[i]) {
      addCustoms(batch[i], cols);
      tagged[i] = 1;
    }
  };
  for (const auto& e : reply->v4tags()) {
    if (!e.has_addrs()) {
      stats_.entriesWithoutAddrs++;
      continue;
    }
    const uint32_t g = v4Groups.find(uint64_t{e.addrs().first()} << 32 | e.addrs().second());
    if (g == NONE) {
      stats_.unmatchedEntries++;
      continue;
    }
    apply(g, e.tag(), e.type(), e.provider());
  }
  for (const auto& e : reply->v6tags()) {
    if (!e.has_addrs()) {
      stats_.entriesWithoutAddrs++;
      continue;
    }
    const std::string& f = e.addrs().first();
    const std::string& sec = e.addrs().second();
    const uint32_t g = v6Groups.find(
        v6Key({reinterpret_cast<const uint8_t*>(f.data()), f.size()},
              {reinterpret_cast<const uint8_t*>(sec.data()), sec.size()}, &wrong, &firstBad));
    if (g == NONE) {
      stats_.unmatchedEntries++;
      continue;
    }
    apply(g, e.tag(), e.type(), e.provider());
  }
  stats_.taggedRecords += static_cast<uint64_t>(std::count(tagged.begin(), tagged.end(), 1));
  if (wrong > 0) {
    // Once per batch, however many there were, and once a minute with the count of batches.
    stats_.badV6Lengths += wrong;
    badV6Log_->Logf(LOG_PREFIX,
                    "received an IPv6 address of incorrect length %d: %v (%d in this batch)",
                    firstBad.size(), byteList(firstBad), wrong);
  }
}

void Client::Close() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  runtime::MutexLock lk(mux_);
  drop();
}

void Client::drop() {
  grpc_.reset();
  conn_.reset();
  target_.clear();
}

Client::~Client() { Close(); }

bool Client::Connected() const {
  runtime::MutexLock lk(mux_);
  return grpc_ != nullptr;
}

std::string Client::Target() const {
  runtime::MutexLock lk(mux_);
  return target_;
}

runtime::Result<std::unique_ptr<Client>> NewClient(runtime::Logger& log, std::string tagdAddr,
                                                   int64_t cid, uint32_t did,
                                                   const flow::CustomColumn* columns,
                                                   Options opts) {
  uint32_t ids[3] = {0, 0, 0};
  const char* names[3] = {"SERVICE_NAME", "SERVICE_TYPE", "SERVICE_PROVIDER"};
  for (int i = 0; i < 3; i++) {
    auto [id, ok] = columns ? columns->LookupColumn(names[i]) : std::pair<uint32_t, bool>{0, false};
    if (!ok) {
      log.Errorf(LOG_PREFIX, "skipping dnstag -- no %s column defined", names[i]);
      return std::unique_ptr<Client>();
    }
    ids[i] = id;
  }
  std::unique_ptr<Client> c(new Client(log, opts));
  c->serviceName_ = ids[0];
  c->serviceType_ = ids[1];
  c->provider_ = ids[2];
  c->tagdAddr_ = std::move(tagdAddr);
  c->cid_ = cid;
  c->did_ = did;
  c->timeouts_ = opts.registry->GetOrRegisterMeter(
      runtime::Sprintf("client_dnstagTimeouts.%d.foo.%d", cid, did));
  c->latency_ =
      opts.registry->GetOrRegisterTimer(runtime::Sprintf("client_dnstagTime.%d.foo.%d", cid, did));
  Client* raw = c.get();
  c->task_ = std::jthread([raw](std::stop_token st) { raw->getDnsTagClient(st); });
  return c;
}

}  // namespace flx::enrich::dnstag
