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

}  // namespace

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
  {
    std::lock_guard lk(mu_);
    n = ++seen_;
    early = std::chrono::steady_clock::now() < notBefore_;
    auto it = opts_.overrides.find("flx");
    if (it != opts_.overrides.end()) {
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
      std::lock_guard lk(mu_);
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
    std::lock_guard lk(mu_);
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
