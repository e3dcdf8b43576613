#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/client.h"
#include "client/route_cmd.h"
#include "metrics/log_once.h"
#include "runtime/buildinfo.h"
#include "runtime/format.h"
#include "runtime/health.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::client {

namespace {
constexpr std::string_view PREFIX = "[FLX] ";

// A point in time the way the status text prints it: local date and time with up to nine
// fraction digits (trailing zeros left out), the zone offset and the zone's abbreviation.
std::string timeText(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[32], zone[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (frac) {
    std::string f = runtime::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += " ";
  out += zone;
  return out;
}
// "* Counted: Name=N ..." with every once-only counter of the client (meters named "client_",
// the condition's name, "." and an id) that has counted, summed by name in name order; "none"
// when nothing was counted. This is where an operator sees what was dropped and why.
std::string countedLine(const metrics::Registry& registry) {
  std::string line = "* Counted:";
  std::string last;
  int64_t sum = 0;
  auto flush = [&] {
    if (!last.empty() && sum > 0) runtime::Appendf(line, " %s=%d", last, sum);
  };
  for (const std::string& full : metrics::DeferredMeterNames()) {
    if (!full.starts_with("client_")) continue;
    std::string name = full.substr(
        7, full.find('.') == std::string::npos ? std::string::npos : full.find('.') - 7);
    auto m = registry.FindMeter(full);
    if (!m) continue;
    if (name != last) {
      flush();
      last = name;
      sum = 0;
    }
    sum += m->Count();
  }
  flush();
  if (line.size() == std::string_view("* Counted:").size()) line += " none";
  return line + "\n";
}

}  // namespace

std::string Client::GetStatus() const {
  std::string b(runtime::GOOD);
  b += "\nConnected\n";
  runtime::Appendf(b, "\nSending To: %s\n\n", runtime::MaskURL(servers_.SinkAddrs()));
  runtime::Appendf(b, "* Rate1: %.2f. Rate15: %.2f\n", metrics_->Total->Rate1(),
                   metrics_->Total->Rate15());
  runtime::Appendf(b, "* Pkts1: %.2f. Pkts15: %.2f\n", metrics_->Pkts->Rate1(),
                   metrics_->Pkts->Rate15());
  auto len = [](const auto* q) { return q ? static_cast<int64_t>(q->Size()) : int64_t{0}; };
  runtime::Appendf(b, "* Raw: %d Parsed: %d Decoded: %d Packer: %d HTTP: %d\n",
                   len(rawView_.load()), int64_t{0}, int64_t{0},
                   static_cast<int64_t>(packer_.Size()), len(httpView_.load()));
  runtime::Appendf(b, "* Rate1Out: %.2f. Rate15Out: %.2f\n", metrics_->TotalFlowsOut->Rate1(),
                   metrics_->TotalFlowsOut->Rate15());
  if (const transmit::SendStats* st = sendStats_.get()) {
    runtime::Appendf(b,
                     "* HTTP posts: sent %d (%d records), refused %d (%d records), given up %d "
                     "(%d records), dropped %d (%d records), abandoned in flight %d (%d records)\n",
                     st->postsSent.load(), st->recordsSent.load(), st->postsRefused.load(),
                     st->recordsRefused.load(), st->postsGivenUp.load(), st->recordsGivenUp.load(),
                     st->postsDropped.load(), st->recordsDropped.load(), st->postsAbandoned.load(),
                     st->recordsAbandoned.load());
  }
  runtime::Appendf(b, "* Last Seen Pkts: %s\n", timeText(lastPktsSeen_.load()));
  b += countedLine(*env_.registry);
  // The BGP lines belong to clients with route tables (not the agent role).
  const char* pprof = std::getenv("PPROF_BIND_ADDR");
  runtime::Appendf(b, "* PPROF_BIND_ADDR: %s\n", pprof ? pprof : "");
  runtime::Appendf(b, "* Memory MB: %s\n", runtime::GetMemStats());
  const auto& bi = runtime::Build();
  runtime::Appendf(b, "\nFLX Client: %s Built on %s %s (%s)\n", bi.commit, bi.host, bi.distribution,
                   bi.date);
  return b;
}

RouteCmd ParseRouteCmd(std::string_view line) {
  RouteCmd c;
  const std::vector<std::string> words = runtime::SplitAll(line, " ");
  std::string_view addrText;
  if (words.size() == 3 && words[0] == "show" && words[1] == "route") {
    addrText = words[2];
  } else if (words.size() == 5 && words[0] == "show" && words[1] == "route" && words[2] == "rd") {
    c.rd = words[3];
    addrText = words[4];
  } else {
    return c;
  }

  std::string text(addrText);
  std::string host = text;
  uint8_t* buf = c.addr.data();
  bool ok = false;
  auto parse = [&](const std::string& h) {
    if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
      c.v4 = true;
      return true;
    }
    if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return true;
    return false;
  };
  ok = parse(host);
  if (!ok) {
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
      host = text.substr(0, slash);
      std::string_view bits = std::string_view(text).substr(slash + 1);
      bool bitsOk = !bits.empty() && bits.size() <= 3 &&
                    bits.find_first_not_of("0123456789") == std::string_view::npos;
      ok = bitsOk && parse(host) && std::atoi(std::string(bits).c_str()) <= (c.v4 ? 32 : 128);
    }
  }
  if (!ok) {
    c.kind = RouteCmd::INVALID;
    c.error = runtime::Sprintf("invalid CIDR address: %s", text);
    return c;
  }
  // An IPv4 address written in IPv6 notation is looked up as IPv4.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!c.v4 && std::equal(mapped, mapped + 12, buf)) {
    c.v4 = true;
    std::memmove(buf, buf + 12, 4);
  }
  c.kind = RouteCmd::ROUTE;
  return c;
}

std::string Client::HandleCmd(std::string_view line) const {
  RouteCmd c = ParseRouteCmd(line);
  if (c.kind == RouteCmd::UNKNOWN) {
    unknownCmds_->Logf(PREFIX, "Unknown cmd %s", line);
    return "Unknown command\n";
  }
  if (c.kind == RouteCmd::INVALID) {
    invalidCmds_->Logf(PREFIX, "Invalid cmd %s: %s", line, c.error);
    return "Invalid command\n";
  }
  BGPTable* table = c.v4 ? bgp_.get() : bgp6_.get();
  if (!table) return "No active rib";
  return table->ShowRoute(c.rd, c.Addr());
}

}  // namespace flx::client
