#include "standin/flx_routes.h"

#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <vector>

#include "record/batch.h"
#include "record/dump.h"

namespace flx::standin {
namespace {

constexpr size_t HEADER_LEN = 80;

bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The keys of the raw query, in wire order.
std::vector<std::string> queryKeys(const std::string& target) {
  std::vector<std::string> keys;
  auto q = target.find('?');
  if (q == std::string::npos) return keys;
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string part = rest.substr(pos, amp - pos);
    keys.push_back(part.substr(0, part.find('=')));
    pos = amp + 1;
  }
  return keys;
}

// The first `want` words of a packed stream (fewer when it ends on a word boundary first);
// false when it ends inside a word or a run.
bool unpackPrefix(std::span<const uint8_t> in, size_t want, std::vector<uint64_t>& out) {
  size_t i = 0;
  const size_t n = in.size();
  while (out.size() < want && i < n) {
    const uint8_t tag = in[i++];
    uint64_t word = 0;
    for (int b = 0; b < 8; b++) {
      if (!(tag & (1u << b))) continue;
      if (i >= n) return false;
      word |= uint64_t{in[i++]} << (8 * b);
    }
    out.push_back(word);
    if (tag == 0x00 || tag == 0xFF) {
      if (i >= n) return false;
      const size_t run = in[i++];
      for (size_t k = 0; k < run && out.size() < want; k++) {
        if (tag == 0x00) {
          out.push_back(0);
          continue;
        }
        if (i + 8 > n) return false;
        uint64_t w = 0;
        for (int b = 0; b < 8; b++) w |= uint64_t{in[i + size_t(b)]} << (8 * b);
        i += 8;
        out.push_back(w);
      }
    }
  }
  return true;
}

// The signed word offset of a struct or list pointer.
int64_t pointerOffset(uint64_t p) { return int64_t(int32_t(uint32_t(p))) >> 2; }

}  // namespace

int64_t FlxRoutes::CountPacked(std::span<const uint8_t> packed, uint64_t* words) {
  // The header lies within the first words as the packer writes it: the segment table, the
  // root pointer, the root's own words, then the list's tag.
  constexpr size_t MOST = 4096;
  std::vector<uint64_t> w;
  w.reserve(64);
  auto have = [&](int64_t index) {  // word `index` of the stream, unpacking more as needed
    if (index < 0 || size_t(index) >= MOST) return false;
    if (size_t(index) < w.size()) return true;
    w.clear();
    return unpackPrefix(packed, std::max<size_t>(64, size_t(index) + 1), w) &&
           size_t(index) < w.size();
  };
  if (!have(1)) return -2;
  if ((w[0] & 0xFFFFFFFFu) != 0) return -1;  // more than one segment
  const int64_t segWords = int64_t(w[0] >> 32);
  *words = uint64_t(segWords);
  auto inSeg = [&](int64_t at) { return at >= 0 && at < segWords; };
  const uint64_t root = w[1];  // segment word 0
  if (root == 0) return 0;
  if ((root & 3) != 0) return -1;  // not a struct pointer
  const int64_t rootAt = 1 + pointerOffset(root);
  const int64_t dataWords = int64_t((root >> 32) & 0xFFFF), ptrs = int64_t(root >> 48);
  if (ptrs == 0) return 0;
  const int64_t listPtrAt = rootAt + dataWords;  // the root's first pointer: its records
  if (!inSeg(listPtrAt)) return -2;
  if (!have(1 + listPtrAt)) return -1;
  const uint64_t list = w[size_t(1 + listPtrAt)];
  if (list == 0) return 0;
  if ((list & 3) != 1) return -1;  // not a list pointer
  const int64_t target = listPtrAt + 1 + pointerOffset(list);
  const int64_t elemSize = int64_t((list >> 32) & 7), listWords = int64_t(list >> 35);
  if (elemSize != 7) return -1;  // the records are a list of structs
  if (!inSeg(target) || target + 1 + listWords > segWords) return -2;
  if (!have(1 + target)) return -1;
  const uint64_t tag = w[size_t(1 + target)];
  const int64_t count = pointerOffset(tag);
  const int64_t perElem = int64_t((tag >> 32) & 0xFFFF) + int64_t(tag >> 48);
  if (count < 0 || count * perElem != listWords) return -2;
  return count;
}

FlxRoutes::FlxRoutes(const Options& opts, std::string token, Recorder& rec)
    : opts_(opts), token_(std::move(token)), rec_(rec) {
  if (opts_.flows_file == "-") {
    out_ = stdout;
  } else if (!opts_.flows_file.empty()) {
    out_ = std::fopen(opts_.flows_file.c_str(), "a");
    ownOut_ = out_ != nullptr;
  }
}

FlxRoutes::~FlxRoutes() {
  if (ownOut_) std::fclose(out_);
}

void FlxRoutes::Register(httplib::Server& svr) {
  svr.Post("/flx",
           [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  svr.Get("/_standin/flx", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    {
      runtime::MutexLock lk(mu_);
      for (const auto& [k, c] : bySender_) j[k] = {{"posts", c.posts}, {"records", c.records}};
    }
    res.set_content(j.dump(), "application/json");
  });
}

std::string FlxRoutes::Check(const httplib::Request& req) const {
  const std::vector<std::string> want = {"run_check", "sender_id", "sid"};
  if (queryKeys(req.target) != want) return "query must be run_check, sender_id, sid in order";
  if (req.get_header_value("Content-Type") != "application/flx") return "content type";
  if (opts_.email.empty() || token_.empty() ||
      req.get_header_value("X-TW-Auth-Email") != opts_.email ||
      !sameText(req.get_header_value("X-TW-Auth-API-Token"), token_)) {
    return "credentials";
  }
  return "";
}

void FlxRoutes::handle(const httplib::Request& req, httplib::Response& res) {
  int n;
  Override ov;
  bool has = false;
  bool early = false;
  // With -overrides_with_records a post counts for the overrides only when its batch holds
  // records (its count read from the batch's list header, bounds-checked).
  bool counted = true;
  if (opts_.overrides_with_records) {
    uint64_t words = 0;
    counted = req.body.size() > HEADER_LEN &&
              CountPacked({reinterpret_cast<const uint8_t*>(req.body.data()) + HEADER_LEN,
                           req.body.size() - HEADER_LEN},
                          &words) != 0;
  }
  {
    runtime::MutexLock lk(mu_);
    n = counted ? ++seen_ : seen_;
    early = std::chrono::steady_clock::now() < notBefore_;
    auto it = opts_.overrides.find("flx");
    if (counted && it != opts_.overrides.end()) {
      ov = it->second;
      has = true;
    }
  }
  auto finish = [&](int status, const std::string& text, int64_t records, uint64_t bytes = 0) {
    res.status = status;
    res.set_content(text, "text/plain");
    nlohmann::ordered_json line = {
        {"endpoint", "flx"},
        {"method", req.method},
        {"path", req.path},
        {"query", nlohmann::ordered_json::object()},
        {"email", req.get_header_value("X-TW-Auth-Email")},
        {"token_ok", sameText(req.get_header_value("X-TW-Auth-API-Token"), token_)},
        {"user_agent", req.get_header_value("User-Agent")},
        {"status", status},
        {"records", records},
        {"batch_bytes", bytes}};
    for (const auto& [k, v] : req.params) line["query"][k] = v;
    if (opts_.retry_after > 0) line["early"] = early;
    rec_.Write(line);
  };
  if (has && ov.delay.count() > 0 && (ov.delay_count == 0 || n <= ov.delay_count)) {
    std::this_thread::sleep_for(ov.delay);
  }
  if (has && ov.status > 0 && (ov.status_count == 0 || n <= ov.status_count)) {
    if (opts_.retry_after > 0 && ov.status >= 400) {
      res.set_header("Retry-After", std::to_string(opts_.retry_after));
      runtime::MutexLock lk(mu_);
      notBefore_ = std::chrono::steady_clock::now() + std::chrono::seconds(opts_.retry_after);
    }
    finish(ov.status, "chosen status", -1);
    return;
  }
  if (std::string why = Check(req); !why.empty()) {
    finish(why == "credentials" ? 401 : 400, why, -1);
    return;
  }
  if (req.body.size() < HEADER_LEN) {
    finish(400, "body shorter than the batch header", -1);
    return;
  }
  std::span<const uint8_t> packed(reinterpret_cast<const uint8_t*>(req.body.data()) + HEADER_LEN,
                                  req.body.size() - HEADER_LEN);
  const std::string sender = req.get_param_value("sender_id");
  if (opts_.count_only) {
    uint64_t words = 0;
    int64_t records = CountPacked(packed, &words);
    if (records == -2) {  // refusals are still in the request log
      finish(400, "bad batch: its header points outside the message", -1);
      return;
    }
    if (records == -1) {  // another layout: decoded whole
      auto whole = record::ReadBatch(packed, true);
      if (!whole.ok()) {
        finish(400, "bad batch: " + whole.error().message(), -1);
        return;
      }
      records = whole->Records().Len();
    }
    runtime::MutexLock lk(mu_);
    Counts& c = bySender_[sender];
    c.posts++;
    c.records += records;
    batches_++;
    if (out_) {
      nlohmann::ordered_json count = {{"batch", batches_},
                                      {"sender_id", sender},
                                      {"sid", req.get_param_value("sid")},
                                      {"agent", req.body[HEADER_LEN - 1] == '1'},
                                      {"records", records}};
      std::string text = count.dump();
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), out_);
      std::fflush(out_);
    }
    res.status = 200;
    res.set_content("GOOD", "text/plain");
    return;
  }
  auto batch = record::ReadBatch(packed, true);
  if (!batch.ok()) {
    finish(400, "bad batch: " + batch.error().message(), -1);
    return;
  }
  record::FLX_List list = batch->Records();
  std::string text;
  for (uint32_t i = 0; out_ != nullptr && i < list.Len(); i++) {  // JSON only when it is kept
    text += record::ToJSON(list.At(i));
    text += '\n';
  }
  {
    runtime::MutexLock lk(mu_);
    Counts& c = bySender_[sender];
    c.posts++;
    c.records += list.Len();
    batches_++;
    nlohmann::ordered_json count = {{"batch", batches_},
                                    {"sender_id", req.get_param_value("sender_id")},
                                    {"sid", req.get_param_value("sid")},
                                    {"agent", req.body[HEADER_LEN - 1] == '1'},
                                    {"records", list.Len()}};
    text += count.dump();
    text += '\n';
    if (out_) {
      std::fwrite(text.data(), 1, text.size(), out_);
      std::fflush(out_);
    }
  }
  finish(200, "GOOD", list.Len(), batch->message() ? batch->message()->TotalWords() * 8 : 0);
}

}  // namespace flx::standin
