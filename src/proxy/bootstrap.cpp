#include "proxy/bootstrap.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "runtime/format.h"
#include "runtime/http_client.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr size_t BOOT_DATAGRAM = 4096;
constexpr uint16_t INTERNAL_VERSION = 21;

// A decimal integer (an optional sign, then digits, nothing else), or nullopt.
std::optional<int64_t> atoi64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void addDevice(BootPlan& plan, const BootDevice& d, int64_t id) {
  plan.deviceIPs[id] = runtime::Sprintf("%s:%d", d.DeviceIPs.front(), 0);
  plan.deviceNameToID[d.Device_Name] = id;
}

// Headers that belong to one hop, or that the relay sets itself.
bool hopHeader(const std::string& name) {
  static const char* const HOP[] = {
      "connection", "keep-alive",     "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",        "transfer-encoding",  "upgrade",
      "host",       "content-length", "proxy-connection"};
  for (const char* h : HOP)
    if (runtime::EqualFold(name, h)) return true;
  return false;
}

// The pseudo-headers the HTTP library adds to every request it serves.
bool serverAdded(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

Packet BootstrapDatagram() {
  Packet p(BOOT_DATAGRAM, '\0');
  p[0] = char(INTERNAL_VERSION >> 8);
  p[1] = char(INTERNAL_VERSION & 0xff);
  return p;
}

BootPlan PlanBootstrap(runtime::Logger& log, const std::string& idsBasic,
                       const std::vector<BootDevice>& companyDevices) {
  BootPlan plan;
  for (const std::string& piece : runtime::SplitAll(idsBasic, ",")) {
    auto id = atoi64(runtime::TrimSpace(piece));
    if (!id) {
      log.Errorf(LOG_PREFIX, "Invalid Device ID to bootstrap: %s", piece);
      continue;
    }
    if (*id == 0) {
      for (const auto& d : companyDevices)
        if (!d.DeviceIPs.empty()) addDevice(plan, d, atoi64(d.DeviceIDBase).value_or(0));
      continue;
    }
    for (const auto& d : companyDevices)
      if (!d.DeviceIPs.empty() && atoi64(d.DeviceIDBase) == *id) addDevice(plan, d, *id);
    if (!plan.deviceIPs.count(*id))
      log.Errorf(LOG_PREFIX, "Missing Device ID to bootstrap: %s", piece);
  }
  return plan;
}

std::optional<std::pair<int64_t, std::string>> ChildOfClientLine(const std::string& line) {
  // "* " + "company:device:shard" + ": " + source + " -> " + host + " [" + child + "]" + ...
  if (line.rfind("* ", 0) != 0) return std::nullopt;
  size_t idEnd = line.find(": ", 2);
  if (idEnd == std::string::npos) return std::nullopt;
  auto fields = runtime::SplitAll(std::string_view(line).substr(2, idEnd - 2), ":");
  if (fields.size() != 3) return std::nullopt;
  auto device = atoi64(fields[1]);
  if (!device || !atoi64(fields[0]) || !atoi64(fields[2])) return std::nullopt;
  size_t arrow = line.find(" -> ", idEnd);
  if (arrow == std::string::npos) return std::nullopt;
  size_t open = line.find(" [", arrow);
  size_t stats = line.find(" (In1: ", arrow);
  if (open == std::string::npos || (stats != std::string::npos && open > stats))
    return std::nullopt;
  // The child's address ends at the last "]" before the rates ("[v6]:port" has one of its own).
  size_t close = stats == std::string::npos ? line.rfind(']') : line.rfind(']', stats);
  if (close == std::string::npos || close <= open + 2) return std::nullopt;
  return std::make_pair(*device, line.substr(open + 2, close - open - 2));
}

// ---- the metrics relay ---------------------------------------------------------------------

MetricsRelay::MetricsRelay(runtime::Logger& log, std::map<std::string, int64_t> names,
                           ClientsFn clients, MetricsRelayOptions opts)
    : log_(log),
      deviceNameToID_(std::move(names)),
      getClients_(std::move(clients)),
      opts_(opts),
      server_(std::make_unique<httplib::Server>()) {}

MetricsRelay::~MetricsRelay() { Close(); }

runtime::Result<std::unique_ptr<MetricsRelay>> MetricsRelay::Start(
    runtime::Logger& log, const std::string& listenHost,
    std::map<std::string, int64_t> deviceNameToID, ClientsFn getClients, MetricsRelayOptions opts) {
  std::unique_ptr<MetricsRelay> r(
      new MetricsRelay(log, std::move(deviceNameToID), std::move(getClients), opts));
  auto& s = *r->server_;
  s.set_payload_max_length(opts.maxBody);
  s.set_read_timeout(opts.readTimeout);
  s.set_write_timeout(opts.writeTimeout);
  auto h = [p = r.get()](const httplib::Request& req, httplib::Response& res) {
    p->handle(req, res);
  };
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Patch(".*", h);
  s.Delete(".*", h);
  s.Options(".*", h);

  auto hp = runtime::SplitHostPort(listenHost);
  runtime::Error err;
  if (!hp.ok()) {
    err = runtime::Errorf("listen tcp %s: %v", listenHost, hp.error());
  } else {
    auto port = atoi64(hp->port);
    std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
    if (!port || *port < 0 || *port > 65535) {
      err = runtime::Errorf("listen tcp %s: invalid port", listenHost);
    } else if (*port == 0) {
      r->port_ = s.bind_to_any_port(host);
      if (r->port_ <= 0) err = runtime::Errorf("listen tcp %s: cannot bind", listenHost);
    } else if (!s.bind_to_port(host, int(*port))) {
      err = runtime::Errorf("listen tcp %s: cannot bind", listenHost);
    } else {
      r->port_ = int(*port);
    }
  }
  if (err) {
    log.Errorf(LOG_PREFIX, "Error listening proxy: %v", err);
    return err;
  }
  log.Infof(LOG_PREFIX, "Metrics proxy Listening on: http://%s", listenHost);
  r->task_ = std::jthread([p = r.get()] {
    if (!p->server_->listen_after_bind() && p->server_->is_running())
      p->log_.Errorf(LOG_PREFIX, "Error serving proxy: %v", runtime::Error("serving failed"));
  });
  return r;
}

void MetricsRelay::Close() {
  if (server_) server_->stop();
  if (task_.joinable()) task_.join();
}

int64_t MetricsRelay::requestedId(const httplib::Request& req, std::string& name) const {
  int64_t id = atoi64(req.get_param_value("id")).value_or(0);
  name = req.get_param_value("name");
  if (!name.empty()) {
    auto it = deviceNameToID_.find(name);
    id = it == deviceNameToID_.end() ? 0 : it->second;
  }
  return id;
}

std::string MetricsRelay::childOf(int64_t id) {
  {
    runtime::ReaderLock g(mux_);
    auto it = clientMap_.find(id);
    if (it != clientMap_.end()) return it->second;
  }
  // The forwarder takes its own locks; the relay's is not held while its lines are read.
  for (const std::string& line : getClients_()) {
    auto child = ChildOfClientLine(line);
    if (!child || child->first != id) continue;
    runtime::WriterLock g(mux_);
    clientMap_[id] = child->second;
    log_.Debugf(LOG_PREFIX, "New proxy for metrics for %d to %s", id, child->second);
  }
  runtime::ReaderLock g(mux_);
  auto it = clientMap_.find(id);
  return it == clientMap_.end() ? std::string() : it->second;
}

void MetricsRelay::handle(const httplib::Request& req, httplib::Response& res) {
  std::string name;
  const int64_t id = requestedId(req, name);
  auto fail = [&] {
    if (id == 0) {
      res.status = 404;
      res.set_content(runtime::Sprintf("No device with Name=%s Found\n", name), "text/plain");
      return;
    }
    bool known;
    {
      runtime::ReaderLock g(mux_);
      known = clientMap_.count(id) > 0;
    }
    if (known) {
      {
        runtime::WriterLock g(mux_);
        clientMap_.erase(id);  // the next request reads the client lines again
      }
      res.status = 500;
      res.set_content(
          runtime::Sprintf("Try again for sendder with DID=%d, Name=%s Found\n", id, name),
          "text/plain");
      return;
    }
    res.status = 404;
    res.set_content(runtime::Sprintf("No sender with DID=%d, Name=%s Found\n", id, name),
                    "text/plain");
  };
  if (id == 0) return fail();
  const std::string child = childOf(id);
  auto hp = runtime::SplitHostPort(child);
  auto port = hp.ok() ? atoi64(hp->port) : std::nullopt;
  if (child.empty() || !port || *port <= 0 || *port > 65535 || hp->host.empty()) return fail();

  runtime::http::Request out;
  out.method = req.method;
  size_t q = req.target.find('?');
  const std::string host =
      hp->host.find(':') == std::string::npos ? hp->host : "[" + hp->host + "]";
  out.url = "http://" + host + ":" + std::to_string(*port) + "/expo" +
            (q == std::string::npos ? std::string() : req.target.substr(q));
  auto headerLine = [](const std::string& k, const std::string& v) {
    return v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends the header empty
  };
  for (const auto& [k, v] : req.headers)
    if (!hopHeader(k) && !serverAdded(k) && !runtime::EqualFold(k, "X-Forwarded-For") &&
        runtime::http::HeaderSafe(k) && runtime::http::HeaderSafe(v))
      out.headers.push_back(headerLine(k, v));
  std::string forwardedFor = req.get_header_value("X-Forwarded-For");
  out.headers.push_back(headerLine("X-Forwarded-For", forwardedFor.empty()
                                                          ? req.remote_addr
                                                          : forwardedFor + ", " + req.remote_addr));
  out.body = req.body;
  out.transport.connect_timeout = opts_.childTimeout;
  out.transport.stall_time = opts_.childTimeout;  // hearing nothing from the child this long
  out.max_reply_bytes = opts_.maxBody;
  // The final answer's header lines (a 100 Continue's are dropped at the next status line).
  std::vector<std::pair<std::string, std::string>> answerHeaders;
  out.on_header = [&answerHeaders](std::string_view line) {
    if (line.starts_with("HTTP/")) {
      answerHeaders.clear();
      return true;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    answerHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    return true;
  };
  runtime::http::Reply got = runtime::http::Do(out);
  if (!got.ok()) return fail();
  res.status = int(got.status);
  std::string ctype;
  for (const auto& [k, v] : answerHeaders) {
    if (hopHeader(k)) continue;
    if (runtime::EqualFold(k, "Content-Type")) {
      ctype = v;
      continue;
    }
    res.headers.emplace(k, v);
  }
  std::string body = std::move(got.body);
  res.set_content(std::move(body), ctype.empty() ? "text/plain" : ctype.c_str());
}

// ---- the bootstrap -------------------------------------------------------------------------

Bootstrapper::Bootstrapper(runtime::Logger& log, std::string idsBasic,
                           std::vector<BootDevice> devices, ForwardFn fwd, ClientsFn getClients,
                           std::string listenHost, BootstrapOptions opts)
    : log_(log),
      fwd_(std::move(fwd)),
      getClients_(std::move(getClients)),
      listenHost_(std::move(listenHost)),
      opts_(opts) {
  task_ = std::jthread([this, ids = std::move(idsBasic), d = std::move(devices)](
                           std::stop_token st) mutable { run(st, std::move(ids), std::move(d)); });
}

Bootstrapper::~Bootstrapper() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  relay_.store(nullptr);
  relayOwned_.reset();
}

void Bootstrapper::run(std::stop_token st, std::string idsBasic, std::vector<BootDevice> devices) {
  BootPlan plan = PlanBootstrap(log_, idsBasic, devices);
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock g(m);
    if (cv.wait_for(g, st, opts_.wait, [] { return false; }) || st.stop_requested()) return;
  }
  for (const auto& [id, addr] : plan.deviceIPs) {
    log_.Infof(LOG_PREFIX, "Booting up device ID %d @ %s", id, addr);
    auto from = SourceAddr::Parse(addr);
    if (!from) {
      log_.Errorf(LOG_PREFIX, "cannot parse sending as UDP Addr: %v",
                  runtime::Errorf("address %s: not a UDP address", addr));
      continue;
    }
    fwd_(*from, BootstrapDatagram(), false);
    booted_.fetch_add(1);
  }
  if (listenHost_.empty() || st.stop_requested()) return;
  auto r = MetricsRelay::Start(log_, listenHost_, std::move(plan.deviceNameToID), getClients_,
                               opts_.relay);
  if (!r.ok()) return;  // logged; the proxy goes on
  relayOwned_ = std::move(r.value());
  relay_.store(relayOwned_.get());
}

}  // namespace flx::proxy
