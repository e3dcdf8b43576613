#include "prefix/rtr_session.h"

#include <algorithm>
#include <iterator>

namespace flx::prefix::rtr {

namespace {

// Replies are written in pieces of about this size, so a full table to many routers never sits
// whole in memory once per router.
constexpr size_t FLUSH_AT = 64 * 1024;

std::vector<Vrp> minus(const std::vector<Vrp>& a, const std::vector<Vrp>& b) {
  std::vector<Vrp> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<Vrp> unite(const std::vector<Vrp>& a, const std::vector<Vrp>& b) {
  std::vector<Vrp> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Diff DiffOf(const std::vector<Vrp>& cur, const std::vector<Vrp>& next) {
  Diff d;
  d.announce = minus(next, cur);
  d.withdraw = minus(cur, next);
  return d;
}

Diff Compose(const Diff& a, const Diff& b) {
  Diff d;
  d.from = a.from;
  d.announce = unite(minus(a.announce, b.withdraw), minus(b.announce, a.withdraw));
  d.withdraw = unite(minus(a.withdraw, b.announce), minus(b.withdraw, a.announce));
  return d;
}

std::shared_ptr<const State> NextState(const std::shared_ptr<const State>& cur,
                                       std::vector<Vrp> next, size_t kept) {
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  auto s = std::make_shared<State>();
  s->session = cur->session;
  s->serial = cur->serial + 1;
  s->hasData = true;
  if (cur->hasData) {
    auto d = std::make_shared<Diff>(DiffOf(*cur->vrps, next));
    if (d->announce.empty() && d->withdraw.empty()) return cur;  // nothing changed
    d->from = cur->serial;
    if (kept > 0) s->diffs.push_back(d);
    for (size_t k = 0; k + 1 < kept && k < cur->diffs.size(); k++)
      s->diffs.push_back(std::make_shared<Diff>(Compose(*cur->diffs[k], *d)));
  }
  s->vrps = std::make_shared<const std::vector<Vrp>>(std::move(next));
  return s;
}

bool SessionCore::flush(Sink& sink) {
  if (out_.empty()) return true;
  bool ok = sink.Write(out_);
  out_.clear();
  if (!ok) ev_.lastError = "write failed";
  return ok;
}

bool SessionCore::Feed(std::span<const uint8_t> buf, size_t* consumed, Sink& sink) {
  size_t off = 0;
  for (;;) {
    RouterPdu pdu;
    std::span<const uint8_t> rest = buf.subspan(off);
    ReadResult r = ReadRouterPdu(rest, &pdu, maxVersion_);
    if (r.kind == ReadResult::NEED_MORE) {
      need_ = r.need;
      break;
    }
    if (r.kind == ReadResult::BAD) {
      ev_.badPdus++;
      ev_.lastError = r.sendReport ? r.text : "malformed error report";
      if (r.sendReport) {
        uint8_t v = version_ >= 0 ? uint8_t(version_) : r.replyVersion;
        AppendErrorReport(out_, v, r.code, rest.first(std::min(r.quote, rest.size())), r.text);
      }
      *consumed = off;
      flush(sink);
      return false;
    }
    if (version_ < 0) {
      version_ = pdu.version;
    } else if (pdu.version != version_) {
      ev_.badPdus++;
      ev_.lastError = "version changed within the session";
      AppendErrorReport(out_, uint8_t(version_),
                        version_ >= 1 ? UNEXPECTED_VERSION : UNSUPPORTED_VERSION,
                        rest.first(HEADER_LEN), "unexpected protocol version");
      *consumed = off;
      flush(sink);
      return false;
    }
    const std::span<const uint8_t> raw = rest.first(r.consumed);
    off += r.consumed;
    if (pdu.type == ERROR_REPORT) {
      ev_.errorReports++;
      ev_.lastError = "error report " + std::to_string(pdu.errorCode) +
                      " from the router: " + std::string(pdu.errorText.substr(0, 200));
      if (pdu.errorCode == NO_DATA_AVAILABLE) continue;
      *consumed = off;
      flush(sink);
      return false;
    }
    std::shared_ptr<const State> s = data_.Get();
    const uint8_t v = uint8_t(version_);
    if (!s || !s->hasData) {
      // Not fatal: the router asks again later.
      AppendErrorReport(out_, v, NO_DATA_AVAILABLE, raw, "no data available yet");
      continue;
    }
    bool ok = true;
    if (pdu.type == RESET_QUERY) {
      ev_.resets++;
      ok = fullTable(*s, sink);
    } else {  // SERIAL_QUERY
      ev_.serialQueries++;
      if (pdu.session == s->session && pdu.serial == s->serial) {
        AppendCacheResponse(out_, v, s->session);
        AppendEndOfData(out_, v, s->session, s->serial, iv_);
        toldSerial_ = s->serial;
        told_ = true;
      } else {
        const Diff* d = nullptr;
        if (pdu.session == s->session)
          for (const auto& k : s->diffs)
            if (k->from == pdu.serial) d = k.get();
        if (d) {
          ok = diff(*s, *d, sink);
        } else {
          // Another session's serial, or one older than the kept differences: the router
          // starts over with a Reset Query.
          ev_.cacheResets++;
          AppendCacheReset(out_, v);
        }
      }
    }
    if (!ok) {
      *consumed = off;
      return false;
    }
  }
  *consumed = off;
  return flush(sink);
}

bool SessionCore::fullTable(const State& s, Sink& sink) { return respond(s, {}, *s.vrps, sink); }

bool SessionCore::diff(const State& s, const Diff& d, Sink& sink) {
  return respond(s, d.withdraw, d.announce, sink);
}

bool SessionCore::respond(const State& s, std::span<const Vrp> withdraw,
                          std::span<const Vrp> announce, Sink& sink) {
  const uint8_t v = uint8_t(version_);
  AppendCacheResponse(out_, v, s.session);
  for (const Vrp& x : withdraw) {
    AppendPrefix(out_, v, x, false);
    if (out_.size() >= FLUSH_AT && !flush(sink)) return false;
  }
  for (const Vrp& x : announce) {
    AppendPrefix(out_, v, x, true);
    if (out_.size() >= FLUSH_AT && !flush(sink)) return false;
  }
  AppendEndOfData(out_, v, s.session, s.serial, iv_);
  toldSerial_ = s.serial;
  told_ = true;
  return flush(sink);
}

bool SessionCore::Notify(Sink& sink) {
  if (version_ < 0) return true;
  std::shared_ptr<const State> s = data_.Get();
  if (!s || !s->hasData) return true;
  if (told_ && toldSerial_ == s->serial) return true;
  AppendSerialNotify(out_, uint8_t(version_), s->session, s->serial);
  toldSerial_ = s->serial;
  told_ = true;
  return flush(sink);
}

}  // namespace flx::prefix::rtr
