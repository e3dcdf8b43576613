#include "unify/unify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

#include "runtime/format.h"
#include "runtime/ip_text.h"
#include "runtime/log_limit.h"
#include "runtime/thread_name.h"
#include "unify/flat.h"

namespace flx::unify {
namespace {

constexpr std::string_view PREFIX = "[FLX] ";
constexpr uint64_t MIN_MAX_LOSERS = 65536;
constexpr uint64_t LOSERS_PER_KEPT = 8;
constexpr uint64_t MIN_NON_RATE_LIMITED = 65536;
constexpr uint64_t EVICTED_PER_KEPT = 48;
// A kept record whose message has grown (texts and lists replaced by merges leave their old
// bytes behind) past twice its size at admission, and this many words more, is copied afresh.
constexpr uint32_t REGROW_SLACK_WORDS = 64;
// Dead entries of the admission list beyond the live ones, and this many, are compacted away.
constexpr size_t DEAD_SLACK = 4096;

bool isV4Mapped(record::Bytes b) {
  static constexpr uint8_t PREFIX12[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return b.size() == 16 && std::memcmp(b.data(), PREFIX12, 12) == 0;
}

void keySide(record::Bytes b, uint8_t* kind, uint8_t* out) {
  if (b.empty()) {
    *kind = static_cast<uint8_t>(AddrKind::Empty);
  } else if (b.size() == 4 || isV4Mapped(b)) {
    *kind = static_cast<uint8_t>(AddrKind::V4);
    std::memcpy(out, b.data() + (b.size() - 4), 4);
  } else if (b.size() == 16) {
    *kind = static_cast<uint8_t>(AddrKind::V6);
    std::memcpy(out, b.data(), 16);
  } else {  // no address: its bytes, hashed, tell it apart from every other such value
    *kind = static_cast<uint8_t>(AddrKind::Other);
    uint64_t h[2] = {hashBytes(b, 1), hashBytes(b, 2)};
    std::memcpy(out, h, 16);
  }
}

uint16_t keyPort(uint32_t p) { return p > MAX_KEPT_PORT ? 65535 : static_cast<uint16_t>(p); }

uint64_t satAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The message of one copy, with room for `Words` words in the same allocation as the message and
// its shared count.
template <uint32_t Words>
struct CopyMessage : record::Message {
  CopyMessage() { First()->UseBuffer(words, Words); }
  uint64_t words[Words];
};
// Sizes of the copies' messages: a record of no custom column takes 42 words, each column 4 more
// and what its text needs.
template <uint32_t... Sizes>
std::shared_ptr<record::Message> messageOf(uint32_t words,
                                           std::integer_sequence<uint32_t, Sizes...>) {
  std::shared_ptr<record::Message> out;
  // The smallest size that holds them; past the largest, a message whose words grow apart.
  (void)((words <= Sizes ? (out = std::make_shared<CopyMessage<Sizes>>(), true) : false) || ...);
  if (!out) {
    out = std::make_shared<record::Message>();
    if (!out->First()->Reserve(words)) return nullptr;
  }
  return out;
}
std::shared_ptr<record::Message> exactMessage(uint32_t words) {
  using Sizes = std::integer_sequence<uint32_t, 44, 48, 56, 64, 72, 80, 96, 112, 128, 160, 192, 256,
                                      320, 384, 512>;
  try {
    return messageOf(words, Sizes{});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The set union of two comma-separated tag texts into `out` (parts in first-seen order); false
// when it reads exactly as `kept`.
bool unionTags(std::string_view kept, std::string_view later, std::string& out,
               std::vector<std::string_view>& parts) {
  parts.clear();
  auto split = [&](std::string_view s) {
    size_t start = 0;
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      std::string_view part = s.substr(start, comma - start);
      if (!part.empty() && part != " " &&
          std::find(parts.begin(), parts.end(), part) == parts.end()) {
        parts.push_back(part);
      }
      start = comma + 1;
    }
  };
  split(kept);
  split(later);
  out.clear();
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += ',';
    out.append(parts[i]);
  }
  return out != kept;
}

// Which of the four merged tables a custom value's kind goes to; -1 for the kinds carried over
// as they are.
enum Table : int8_t { T_NONE = -1, T_U32 = 0, T_STR = 1, T_U64 = 2, T_ADDR = 3 };
Table tableOf(record::CustomValue_Which w) {
  switch (w) {
    case record::CustomValue_Which::UINT32_VAL:
      return T_U32;
    case record::CustomValue_Which::STR_VAL:
      return T_STR;
    case record::CustomValue_Which::UINT64_VAL:
      return T_U64;
    case record::CustomValue_Which::ADDR_VAL:
      return T_ADDR;
    default:
      return T_NONE;
  }
}

// A count of distinct 64-bit hashes in 16 KiB (HyperLogLog, 2^14 registers: about 0.8 % off),
// for the keys of a window past the exactly remembered ones.
class DistinctCount {
 public:
  // True when the count changed.
  bool Add(uint64_t h) {
    const uint32_t idx = static_cast<uint32_t>(h >> (64 - BITS));
    const uint64_t w = (h << BITS) | (uint64_t{1} << (BITS - 1));
    const auto rank = static_cast<uint8_t>(__builtin_clzll(w) + 1);
    if (rank <= reg_[idx]) return false;
    if (reg_[idx] == 0) zeros_--;
    sum_ += std::ldexp(1.0, -rank) - std::ldexp(1.0, -reg_[idx]);
    reg_[idx] = rank;
    return true;
  }
  double Estimate() const {
    constexpr double m = double(M);
    const double e = (0.7213 / (1 + 1.079 / m)) * m * m / sum_;
    if (e <= 2.5 * m && zeros_ > 0) return m * std::log(m / double(zeros_));
    return e;
  }

 private:
  static constexpr int BITS = 14;
  static constexpr uint32_t M = 1u << BITS;
  std::vector<uint8_t> reg_ = std::vector<uint8_t>(M, 0);
  uint32_t zeros_ = M;
  double sum_ = double(M);
};

}  // namespace

bool FlowKey::operator==(const FlowKey& o) const {
  return std::memcmp(this, &o, sizeof(*this)) == 0;
}

FlowKey getKey(const record::FLX& r) {
  FlowKey k;
  k.protocol = r.Protocol();
  k.src4 = r.Ipv4SrcAddr();
  k.dst4 = r.Ipv4DstAddr();
  k.srcPort = keyPort(r.L4SrcPort());
  k.dstPort = keyPort(r.L4DstPort());
  k.inputPort = r.InputPort();
  k.outputPort = r.OutputPort();
  if (k.src4 == 0) keySide(r.Ipv6SrcAddr(), &k.srcKind, k.src6);
  if (k.dst4 == 0) keySide(r.Ipv6DstAddr(), &k.dstKind, k.dst6);
  return k;
}

uint64_t HashKey(const FlowKey& k) {
  uint64_t w[8];
  std::memcpy(w, &k, sizeof(w));
  // Two lanes of multiply-fold, then a final mix.
  uint64_t a = 0x9e3779b97f4a7c15ULL, b = 0xc2b2ae3d27d4eb4fULL;
  for (int i = 0; i < 8; i += 2) {
    unsigned __int128 m = static_cast<unsigned __int128>(w[i] ^ a) * (w[i + 1] ^ b);
    a = static_cast<uint64_t>(m) ^ 0x9e3779b97f4a7c15ULL;
    b = static_cast<uint64_t>(m >> 64) ^ 0xc2b2ae3d27d4eb4fULL;
    a = fmix64(a + b);
  }
  return fmix64(a ^ (b * 0x94d049bb133111ebULL));
}

std::string AddrText(record::Bytes b) {
  if (b.empty()) return std::string(EMPTY_ADDR_TEXT);
  if (b.size() == 4) return runtime::IPv4Text(b.data());
  if (isV4Mapped(b)) return runtime::IPv4Text(b.data() + 12);
  if (b.size() == 16) return runtime::IPv6Text(b.data());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "?";
  for (uint8_t c : b) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

std::string splitToString(const record::FLX& r) {
  const uint32_t src4 = r.Ipv4SrcAddr(), dst4 = r.Ipv4DstAddr();
  std::string out =
      runtime::Sprintf("%d|%d|%d|%d|%d|%d|%d", r.Protocol(), src4, dst4, keyPort(r.L4SrcPort()),
                       keyPort(r.L4DstPort()), r.InputPort(), r.OutputPort());
  if (src4 == 0) out += "|" + AddrText(r.Ipv6SrcAddr());
  if (dst4 == 0) out += "|" + AddrText(r.Ipv6DstAddr());
  return out;
}

record::Record Copier::copyForUnification(const record::FLX& src,
                                          std::shared_ptr<record::Message> reuse) {
  scratch_.Reset();
  record::Segment* seg = scratch_.First();
  record::FLX d = record::NewFLX(seg);
  if (!d.IsValid()) return {};
  record::CopyRecord(src, d);
  d.SetBig(true);
  d.SetSampleAdj(false);
  if (d.L4SrcPort() > MAX_KEPT_PORT) d.SetL4SrcPort(65535);
  if (d.L4DstPort() > MAX_KEPT_PORT) d.SetL4DstPort(65535);
  const uint32_t words = seg->sizeWords();
  std::shared_ptr<record::Message> msg;
  if (reuse && reuse->SegmentCount() == 1 && reuse->First()->capacityWords() >= words &&
      reuse->First()->capacityWords() <= 2 * words) {
    msg = std::move(reuse);
    msg->Reset();
  } else {
    msg = exactMessage(words);
  }
  if (!msg || !msg->First()->Assign(seg->words(), words)) return {};
  record::Segment* own = msg->First();
  record::FLX r(own, 0, record::FLX_DATA_WORDS * 8, record::FLX_POINTERS);
  return record::Record(std::move(msg), r);
}

// The window: worked on by the feeding thread until Close, then read by the writing task alone
// (the latch orders the two).
struct Unify::State {
  // One kept key: its record (a copy owned here) and what its merges counted.
  struct Winner {
    FlowKey key;
    uint64_t hash = 0;
    record::Record rec;
    uint32_t livePos = 0;
    uint32_t baseWords = 0;  // the record's message size when it was last copied
    bool alive = true;
    // Contributions with a non-zero value per averaged column (by its place in idsAgv).
    std::array<uint32_t, MET_AVGS.size()> counts{};
    // 64-bit sums of the summed 32-bit columns, by the column's place in the record's list.
    std::vector<std::pair<uint32_t, uint64_t>> sums;
  };
  // The key table: every key seen in the window, kept (index + 1 of its winner) or refused.
  struct Slot {
    uint64_t hash;
    uint32_t idx;  // EMPTY, LOSER or winner index + 1
  };
  static constexpr uint32_t EMPTY = 0, LOSER = 0xFFFFFFFFu;

  State(size_t keep, runtime::Logger& l, client::WriteFlowsFunc wf, UnifyOptions o)
      : maxFlowsToKeep(keep), log(l), writeFlows(std::move(wf)), opts(std::move(o)) {}

  const uint64_t maxFlowsToKeep;
  runtime::Logger& log;
  // A record's averaged column without a count, which the flows decide, once a record of every
  // dump: the first of a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> uncountedAvg =
      runtime::NewLimitedLog(log, runtime::Level::Error);
  client::WriteFlowsFunc writeFlows;
  UnifyOptions opts;
  // Counted down by Close: the writing task then writes the window.
  std::latch closed{1};

  // Column classes: merged by ids2merge, summed as an extensible "sum" column, averaged.
  std::unordered_map<uint32_t, bool> ids2merge;  // (the operation: both add)
  std::vector<uint32_t> idsAgv;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleCols;
  static constexpr uint8_t C_MERGE = 1, C_EXTSUM = 2, C_UNKNOWN = 0xFF;
  std::vector<uint8_t> classLow = std::vector<uint8_t>(4096, C_UNKNOWN);
  std::unordered_map<uint32_t, uint8_t> classHigh;

  // Winners in admission order (evicted ones dead until compacted) and the live ones densely.
  std::vector<Winner> winners;
  std::vector<uint32_t> live;
  size_t dead = 0;
  std::vector<Slot> slots;
  size_t used = 0, maxSlots = 0, slotLimit = 0;
  uint64_t losers = 0;  // keys refused or evicted (exactly counted part)
  uint64_t maxLosers = 0;
  // Past maxLosers: the keys not remembered are counted here, and admitted by a draw made from
  // their hash (so a key refused once stays refused: its draw only rises as more keys come).
  bool approximate = false;
  uint64_t exactSeen = 0;  // keys seen when the window turned approximate
  DistinctCount beyond;
  double seenBeyond = 0;
  uint64_t salt = 0;

  std::vector<record::Record> nonRateLimited;
  uint64_t proxyDiscards = 0, proxyTotal = 0;

  // Scratch of the feeding thread.
  Copier copier;
  struct LEntry {
    int8_t table;
    bool used;
    uint32_t id;
    uint32_t pos;
  };
  std::vector<LEntry> lent;
  std::string tags;
  std::vector<std::string_view> parts;

  uint8_t classOf(uint32_t id) {
    uint8_t* at = nullptr;
    if (id < classLow.size()) {
      at = &classLow[id];
    } else {
      auto it = classHigh.find(id);
      if (it != classHigh.end()) return it->second;
    }
    if (at && *at != C_UNKNOWN) return *at;
    uint8_t c = 0;
    if (ids2merge.count(id)) c |= C_MERGE;
    if (extensibleCols && extensibleCols->ColumnById(id).MetricType == "sum") c |= C_EXTSUM;
    auto avg = std::find(idsAgv.begin(), idsAgv.end(), id);
    if (avg != idsAgv.end()) c |= static_cast<uint8_t>((avg - idsAgv.begin() + 1) << 2);
    if (at) {
      *at = c;
    } else {
      classHigh.emplace(id, c);
    }
    return c;
  }
  static int avgOf(uint8_t c) { return (c >> 2) - 1; }

  // The slot of a key: its own, or the empty one it would take.
  size_t probe(uint64_t h, const FlowKey& k) const {
    size_t i = h & (slots.size() - 1);
    for (;;) {
      const Slot& s = slots[i];
      if (s.idx == EMPTY) return i;
      if (s.hash == h && (s.idx == LOSER || winners[s.idx - 1].key == k)) return i;
      i = (i + 1) & (slots.size() - 1);
    }
  }
  // The slot of winner w.
  size_t slotOf(uint32_t w) const {
    const uint64_t h = winners[w].hash;
    size_t i = h & (slots.size() - 1);
    while (slots[i].idx != w + 1) i = (i + 1) & (slots.size() - 1);
    return i;
  }
  // Room for one more key; false when the table may take none.
  bool room() {
    if (used >= slotLimit) return false;
    if ((used + 1) * 10 > slots.size() * 7 && slots.size() < maxSlots) {
      std::vector<Slot> old(slots.size() * 2, Slot{0, EMPTY});
      old.swap(slots);
      for (const Slot& s : old) {
        if (s.idx == EMPTY) continue;
        size_t i = s.hash & (slots.size() - 1);
        while (slots[i].idx != EMPTY) i = (i + 1) & (slots.size() - 1);
        slots[i] = s;
      }
    }
    return true;
  }
  uint64_t seen() const {
    if (!approximate) return live.size() + losers;
    return exactSeen + static_cast<uint64_t>(seenBeyond);
  }

  void admit(record::Record&& c, const FlowKey& k, uint64_t h, size_t slot) {
    Winner w;
    w.key = k;
    w.hash = h;
    w.baseWords = c.Seg()->sizeWords();
    w.rec = std::move(c);
    w.livePos = static_cast<uint32_t>(live.size());
    record::Custom_List cl = w.rec.Custom();
    for (uint32_t i = 0; i < cl.Len(); i++) {
      record::Custom e = cl.At(i);
      if (e.Value().Which() != record::CustomValue_Which::UINT32_VAL || e.Value().Uint32Val() == 0)
        continue;
      if (int a = avgOf(classOf(e.Id())); a >= 0) w.counts[a]++;
    }
    const auto idx = static_cast<uint32_t>(winners.size());
    winners.push_back(std::move(w));
    live.push_back(idx);
    slots[slot] = Slot{h, idx + 1};
    used++;
  }
  // Evicts a kept key; returns its record's message for the next copy.
  std::shared_ptr<record::Message> evict(uint32_t livePos) {
    const uint32_t w = live[livePos];
    slots[slotOf(w)].idx = LOSER;
    Winner& v = winners[w];
    v.alive = false;
    std::shared_ptr<record::Message> msg = v.rec.message();
    v.rec = record::Record();
    v.sums.clear();
    v.sums.shrink_to_fit();
    live[livePos] = live.back();
    winners[live[livePos]].livePos = livePos;
    live.pop_back();
    dead++;
    if (dead > live.size() + DEAD_SLACK) compact();
    return msg;
  }
  // Drops the dead winners from the admission list in place, keeping the order of the others.
  void compact() {
    uint32_t to = 0;
    for (uint32_t i = 0; i < winners.size(); i++) {
      if (!winners[i].alive) continue;
      if (to != i) {
        slots[slotOf(i)].idx = to + 1;
        live[winners[i].livePos] = to;
        winners[to] = std::move(winners[i]);
      }
      to++;
    }
    winners.erase(winners.begin() + to, winners.end());
    dead = 0;
  }

  // The record's key is looked up first: a later record of a kept key merges into the kept
  // record from where the packer wrote it, and only an admitted record is copied.
  void process(const record::FLX& rec) {
    const FlowKey k = getKey(rec);
    const uint64_t h = HashKey(k);
    size_t at = probe(h, k);
    const uint32_t idx = slots[at].idx;
    if (idx == LOSER) return;
    if (idx != EMPTY) {
      merge(winners[idx - 1], rec);
      return;
    }
    if (live.size() < maxFlowsToKeep) {
      if (!room()) return;
      record::Record c = copier.copyForUnification(rec);
      if (c.IsValid()) admit(std::move(c), k, h, probe(h, k));
      return;
    }
    if (!approximate) {
      const uint64_t n = live.size() + losers;
      const uint64_t r = opts.rng->Uint64n(n);
      if (!room()) return;
      if (r < live.size()) {
        record::Record c = copier.copyForUnification(rec, evict(static_cast<uint32_t>(r)));
        if (c.IsValid()) admit(std::move(c), k, h, probe(h, k));
      } else {
        slots[probe(h, k)] = Slot{h, LOSER};
        used++;
      }
      if (++losers >= maxLosers) beginApproximate();
      return;
    }
    // Past the remembered keys: a key not in the table is counted (again, if it was refused
    // before: the count takes each key once) and drawn by its hash.
    if (beyond.Add(fmix64(h ^ 0x2545f4914f6cdd1dULL))) {  // (the registers change ever less often)
      seenBeyond = std::max(seenBeyond, beyond.Estimate());
    }
    const uint64_t n = std::max<uint64_t>(seen(), live.size() + 1);
    const auto r =
        static_cast<uint64_t>((static_cast<unsigned __int128>(fmix64(h ^ salt)) * n) >> 64);
    if (r >= live.size() || !room()) return;
    record::Record c = copier.copyForUnification(rec, evict(static_cast<uint32_t>(r)));
    if (c.IsValid()) admit(std::move(c), k, h, probe(h, k));
  }

  void beginApproximate() {
    approximate = true;
    exactSeen = live.size() + losers;
    salt = opts.rng->Uint64();
    if (opts.approximated) {
      opts.approximated->LogOncef(
          PREFIX,
          "Flow unifier: more than %d keys refused in one window; the keys beyond are counted "
          "approximately",
          maxLosers);
    }
  }

  uint64_t& sumOf(Winner& w, uint32_t pos, uint32_t current) {
    for (auto& [p, s] : w.sums) {
      if (p == pos) return s;
    }
    w.sums.emplace_back(pos, current);
    return w.sums.back().second;
  }

  void merge(Winner& w, const record::FLX& later) {
    record::FLX kept = w.rec;
    kept.SetInBytes(satAdd(kept.InBytes(), later.InBytes()));
    kept.SetInPkts(satAdd(kept.InPkts(), later.InPkts()));
    kept.SetOutBytes(satAdd(kept.OutBytes(), later.OutBytes()));
    kept.SetOutPkts(satAdd(kept.OutPkts(), later.OutPkts()));
    kept.SetTcpFlags(kept.TcpFlags() | later.TcpFlags());
    if (!kept.SrcFlowTagsBytes().empty() || !later.SrcFlowTagsBytes().empty()) {
      if (unionTags(kept.SrcFlowTagsBytes(), later.SrcFlowTagsBytes(), tags, parts)) {
        kept.SetSrcFlowTags(tags);
      }
    }
    if (!kept.DstFlowTagsBytes().empty() || !later.DstFlowTagsBytes().empty()) {
      if (unionTags(kept.DstFlowTagsBytes(), later.DstFlowTagsBytes(), tags, parts)) {
        kept.SetDstFlowTags(tags);
      }
    }
    mergeCustoms(w, kept, later);
    if (kept.Seg()->sizeWords() > 2 * w.baseWords + REGROW_SLACK_WORDS) {
      record::Record fresh = copier.copyForUnification(kept);
      if (fresh.IsValid()) {
        w.baseWords = fresh.Seg()->sizeWords();
        w.rec = std::move(fresh);
      }
    }
  }

  // The later record's columns of the four merged kinds, by kind and id (the last of an id
  // counts), are combined with the kept record's columns of the same kind and id; the kept
  // record's other columns, and every dimension flag, are carried over as they are, and the
  // later record's columns that the kept one lacks are added.
  void mergeCustoms(Winner& w, record::FLX kept, const record::FLX& later) {
    const record::Custom_List ll = later.Custom();
    lent.clear();
    for (uint32_t i = 0; i < ll.Len(); i++) {
      const record::Custom c = ll.At(i);
      const record::CustomValue v = c.Value();
      const Table t = tableOf(v.Which());
      if (t == T_NONE) continue;
      if (t == T_U32 && v.Uint32Val() != 0) {
        if (int a = avgOf(classOf(c.Id())); a >= 0) w.counts[a]++;
      }
      lent.push_back(LEntry{t, false, c.Id(), i});
    }
    if (lent.empty()) return;
    // By kind and id, in place (a record has few columns: an insertion sort, which keeps the
    // order of equal ones).
    for (size_t i = 1; i < lent.size(); i++) {
      const LEntry e = lent[i];
      size_t j = i;
      for (; j > 0 && (lent[j - 1].table > e.table ||
                       (lent[j - 1].table == e.table && lent[j - 1].id > e.id));
           j--) {
        lent[j] = lent[j - 1];
      }
      lent[j] = e;
    }
    // The last of each kind and id stands for it.
    size_t n = 0;
    for (size_t i = 0; i < lent.size(); i++) {
      if (n > 0 && lent[n - 1].table == lent[i].table && lent[n - 1].id == lent[i].id) {
        lent[n - 1] = lent[i];
      } else {
        lent[n++] = lent[i];
      }
    }
    lent.resize(n);

    const record::Custom_List kl = kept.Custom();
    for (uint32_t i = 0; i < kl.Len(); i++) {
      const record::Custom kc = kl.At(i);
      record::CustomValue kv = kc.Value();
      const Table t = tableOf(kv.Which());
      if (t == T_NONE) continue;
      const uint32_t id = kc.Id();
      auto it =
          std::lower_bound(lent.begin(), lent.end(), std::pair{t, id},
                           [](const LEntry& e, const std::pair<Table, uint32_t>& key) {
                             return e.table != key.first ? e.table < key.first : e.id < key.second;
                           });
      record::CustomValue lv;
      if (it != lent.end() && it->table == t && it->id == id) {
        it->used = true;
        lv = ll.At(it->pos).Value();
      }
      switch (t) {
        case T_U32: {
          const uint8_t cls = classOf(id);
          const uint32_t old = kv.Uint32Val(), nw = lv.Uint32Val();
          if (cls & (C_MERGE | C_EXTSUM)) {
            uint64_t& sum = sumOf(w, i, old);
            sum = satAdd(sum, nw);
            kv.SetUint32Val(sat32(sum));
          } else if (nw != 0) {
            kv.SetUint32Val(nw);
          }
          break;
        }
        case T_U64: {
          const uint64_t old = kv.Uint64Val(), nw = lv.Uint64Val();
          if (classOf(id) & C_EXTSUM) {
            kv.SetUint64Val(satAdd(old, nw));
          } else if (nw != 0) {
            kv.SetUint64Val(nw);
          }
          break;
        }
        case T_STR: {
          const std::string_view nw = lv.StrValBytes();
          if (!nw.empty() && nw != kv.StrValBytes()) kv.SetStrVal(nw);
          break;
        }
        case T_ADDR: {
          const record::Bytes nw = lv.AddrVal(), old = kv.AddrVal();
          if (!nw.empty() &&
              !(nw.size() == old.size() && std::memcmp(nw.data(), old.data(), nw.size()) == 0)) {
            kv.SetAddrVal(nw);
          }
          break;
        }
        case T_NONE:
          break;
      }
    }
    // The later record's columns the kept one lacks, in the later record's order.
    std::erase_if(lent, [](const LEntry& e) { return e.used; });
    if (lent.empty()) return;
    std::sort(lent.begin(), lent.end(),
              [](const LEntry& a, const LEntry& b) { return a.pos < b.pos; });
    const uint32_t klen = kl.Len();
    record::Custom_List nl =
        record::NewCustomList(kept.Seg(), klen + static_cast<uint32_t>(lent.size()));
    if (nl.Len() == 0) return;  // no memory: the kept record stays as it is
    for (uint32_t i = 0; i < klen; i++) nl.Set(i, kl.At(i));
    for (size_t j = 0; j < lent.size(); j++) {
      nl.Set(klen + static_cast<uint32_t>(j), ll.At(lent[j].pos));
    }
    kept.SetCustom(nl);
  }

  void dump() {
    if (live.empty()) return;  // nothing kept: nothing written, and no rate to write it with
    std::vector<record::Record> out;
    out.reserve(live.size() + nonRateLimited.size());
    for (Winner& w : winners) {
      if (!w.alive) continue;
      average(w);
      out.push_back(std::move(w.rec));
    }
    double rate = static_cast<double>(std::max<uint64_t>(seen(), live.size())) /
                  static_cast<double>(live.size());
    if (proxyDiscards < proxyTotal) {
      rate *= static_cast<double>(proxyTotal) / static_cast<double>(proxyTotal - proxyDiscards);
    }
    for (record::Record& r : nonRateLimited) out.push_back(std::move(r));
    nonRateLimited.clear();
    writeFlows(out, rate, false);
  }

  void average(Winner& w) {
    record::Custom_List cl = w.rec.Custom();
    for (uint32_t i = 0; i < cl.Len(); i++) {
      record::Custom c = cl.At(i);
      record::CustomValue v = c.Value();
      if (v.Which() != record::CustomValue_Which::UINT32_VAL) continue;
      const int a = avgOf(classOf(c.Id()));
      if (a < 0) continue;
      uint64_t sum = v.Uint32Val();
      for (const auto& [p, s] : w.sums) {
        if (p == i) sum = s;
      }
      if (w.counts[a] != 0) {
        v.SetUint32Val(sat32(sum / w.counts[a]));
      } else if (v.Uint32Val() != 0) {
        uncountedAvg->Logf(PREFIX, "found a non-zero value for isAvg column %d, key %s", c.Id(),
                           splitToString(w.rec));
      }
    }
  }

  void run() {
    runtime::SetThreadName("flx-unify");
    closed.wait();
    dump();
  }
};

Unify::~Unify() {
  Close();
  Wait();
}

void Unify::Add(const record::FLX& rec) {
  if (closed_) return;
  const uint32_t proto = rec.Protocol();
  if (proto == PROTO_NOT_UNIFIED) return;
  State& s = *st_;
  if (proto != PROTO_NON_RATE_LIMITED) {
    s.process(rec);
    return;
  }
  if (s.nonRateLimited.size() >= s.opts.maxNonRateLimited) {
    if (s.opts.nonRateLimitedDropped) {
      s.opts.nonRateLimitedDropped->LogOncef(
          PREFIX, "Flow unifier: more than %d protocol 30 records in one window; the rest left out",
          s.opts.maxNonRateLimited);
    }
    return;
  }
  record::Record c = s.copier.copyForUnification(rec);
  if (c.IsValid()) s.nonRateLimited.push_back(std::move(c));
}

void Unify::Discard(uint64_t discarded, uint64_t total) {
  st_->proxyDiscards = satAdd(st_->proxyDiscards, discarded);
  st_->proxyTotal = satAdd(st_->proxyTotal, total);
}

void Unify::Close() {
  if (closed_) return;
  closed_ = true;
  st_->closed.count_down();
}

void Unify::Wait() {
  std::call_once(waited_, [this] {
    if (task_.joinable()) task_.join();
  });
}

std::unique_ptr<Unify> NewUnify(int64_t maxFlowsToKeep,
                                std::shared_ptr<const flow::CustomColumn> customColumns,
                                std::shared_ptr<const flow::ExtensibleColumnSet> extensibleCols,
                                runtime::Logger& log, client::WriteFlowsFunc writeFlows,
                                UnifyOptions opts) {
  const auto keep = static_cast<uint64_t>(std::max<int64_t>(maxFlowsToKeep, 1));
  if (opts.rng == nullptr) opts.rng = &runtime::ProcessRandom();
  if (opts.maxLosers == 0) opts.maxLosers = std::max(LOSERS_PER_KEPT * keep, MIN_MAX_LOSERS);
  if (opts.maxNonRateLimited == 0) opts.maxNonRateLimited = std::max(keep, MIN_NON_RATE_LIMITED);
  std::unique_ptr<Unify> u(new Unify());
  u->st_ = std::make_unique<Unify::State>(keep, log, std::move(writeFlows), std::move(opts));
  Unify::State& s = *u->st_;
  if (customColumns) {
    for (std::string_view name : MET_SUMS) {
      if (auto [id, ok] = customColumns->LookupColumn(name); ok) s.ids2merge[id] = false;
    }
    for (std::string_view name : MET_AVGS) {
      if (auto [id, ok] = customColumns->LookupColumn(name); ok) {
        s.ids2merge[id] = true;
        if (std::find(s.idsAgv.begin(), s.idsAgv.end(), id) == s.idsAgv.end()) {
          s.idsAgv.push_back(id);
        }
      }
    }
  }
  s.extensibleCols = extensibleCols ? std::move(extensibleCols) : flow::EmptyExtensibleColumnSet();
  s.maxLosers = s.opts.maxLosers;
  // Every key the table may hold: the kept ones, the remembered refusals, and, once the window
  // is approximate, the keys admitted (and evicted) since: about keep x ln(keys seen / keys
  // seen when it turned approximate), so 48 x keep is never reached. The table grows as keys
  // come, up to that.
  s.slotLimit = keep + s.maxLosers + EVICTED_PER_KEPT * keep;
  s.maxSlots = std::bit_ceil(s.slotLimit * 10 / 7 + 1);
  s.slots.assign(std::min<size_t>(s.maxSlots, 1024), Unify::State::Slot{0, Unify::State::EMPTY});
  // The admission list never grows past this (dead entries are compacted away in place): made
  // once, it is never moved (memory is taken only as it is written).
  s.winners.reserve(2 * keep + DEAD_SLACK + 1);
  u->task_ = std::jthread([&s] { s.run(); });
  return u;
}

namespace {

class Service : public client::UnifyService {
 public:
  explicit Service(std::string_view metricsId) : id_(metricsId) {}
  std::unique_ptr<client::FlowUnifier> NewUnify(
      int64_t maxFlowsToKeep, std::shared_ptr<const flow::CustomColumn> customColumns,
      std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns, runtime::Logger& log,
      client::WriteFlowsFunc writeFlows) override {
    std::call_once(made_, [&] {
      approximated_ = metrics::NewLogOnce("client_", "UnifyWindowsApproximated", id_,
                                          metrics::LogFuncOf(log, runtime::Level::Warn));
      nonRateLimited_ = metrics::NewLogOnce("client_", "UnifyNonRateLimitedDropped", id_,
                                            metrics::LogFuncOf(log, runtime::Level::Warn));
    });
    UnifyOptions o;
    o.approximated = approximated_;
    o.nonRateLimitedDropped = nonRateLimited_;
    return unify::NewUnify(maxFlowsToKeep, std::move(customColumns), std::move(extensibleColumns),
                           log, std::move(writeFlows), std::move(o));
  }

 private:
  std::string id_;
  std::once_flag made_;
  std::shared_ptr<metrics::LogOnce> approximated_, nonRateLimited_;
};

}  // namespace

std::unique_ptr<client::UnifyService> NewUnifyService(std::string_view metricsId) {
  return std::make_unique<Service>(metricsId);
}

}  // namespace flx::unify
