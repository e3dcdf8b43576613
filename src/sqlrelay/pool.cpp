#include "sqlrelay/pool.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <pqxx/pqxx>

#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::sqlrelay {
namespace {

constexpr std::string_view MASK = "xxxxx";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A password as it stands, and the pieces libpq would have cut it into at any of seps.
void addWithPieces(std::vector<std::string>& forms, std::string_view pw, std::string_view seps) {
  forms.emplace_back(pw);
  size_t start = 0;
  for (size_t i = 0; i <= pw.size(); i++) {
    if (i < pw.size() && seps.find(pw[i]) == std::string_view::npos) continue;
    if (i > start && (start > 0 || i < pw.size())) forms.emplace_back(pw.substr(start, i - start));
    start = i + 1;
  }
}

// Both readings of a URI password (or a password parameter of its query): raw and decoded.
void addURIPassword(std::vector<std::string>& forms, std::string_view raw) {
  addWithPieces(forms, raw, "@/");
  forms.push_back(runtime::PercentDecoded(raw));
}

void uriForms(std::string_view uri, std::vector<std::string>& forms) {
  const size_t scheme = uri.find("://");
  std::string_view rest = uri.substr(scheme + 3);
  const size_t query = rest.find('?');
  const std::string_view authority = rest.substr(0, query);
  // As libpq reads it: the user information ends at the first "@" before any "/".
  const size_t libpqEnd = authority.find_first_of("@/");
  if (libpqEnd != std::string_view::npos && authority[libpqEnd] == '@') {
    const std::string_view info = authority.substr(0, libpqEnd);
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      addURIPassword(forms, info.substr(colon + 1));
    }
  }
  // As meant when the password holds a raw "@" or "/": up to the last "@".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      addURIPassword(forms, info.substr(colon + 1));
    }
  }
  if (query == std::string_view::npos) return;
  for (const std::string& param : runtime::SplitAll(rest.substr(query + 1), "&")) {
    const size_t eq = param.find('=');
    if (eq == std::string::npos) continue;
    if (runtime::PercentDecoded(std::string_view(param).substr(0, eq)) != "password") continue;
    addURIPassword(forms, std::string_view(param).substr(eq + 1));
  }
}

void keywordForms(std::string_view s, std::vector<std::string>& forms) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) i++;
  };
  while (i < s.size()) {
    skipBlanks();
    const size_t kw = i;
    while (i < s.size() && s[i] != '=' && !isBlank(s[i])) i++;
    const std::string_view keyword = s.substr(kw, i - kw);
    skipBlanks();
    if (i >= s.size() || s[i] != '=') {
      if (keyword.empty()) return;
      continue;  // libpq refuses it; what follows is read on
    }
    i++;
    skipBlanks();
    const size_t vstart = i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      for (i++; i < s.size() && s[i] != '\''; i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        value.push_back(s[i]);
      }
      if (i < s.size()) i++;  // the closing quote
    } else {
      for (; i < s.size() && !isBlank(s[i]); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        value.push_back(s[i]);
      }
    }
    if (keyword != "password") continue;
    forms.push_back(value);
    forms.emplace_back(s.substr(vstart, i - vstart));  // as written, quotes and escapes too
    // As meant when an unquoted password holds blanks: up to the next "keyword=".
    size_t end = i;
    for (size_t j = i;;) {
      while (j < s.size() && isBlank(s[j])) j++;
      if (j >= s.size()) break;
      size_t k = j;
      while (k < s.size() && s[k] != '=' && !isBlank(s[k])) k++;
      size_t e = k;
      while (e < s.size() && isBlank(s[e])) e++;
      if (e < s.size() && s[e] == '=') break;  // the next keyword
      end = j = k;
    }
    addWithPieces(forms, s.substr(vstart, end - vstart), " \t\n\r\f\v");
  }
}

// Replaces every occurrence of what, quoted ("what", 'what') or, when bare, anywhere.
void replaceAll(std::string& text, const std::string& what, bool bare) {
  for (const char q : {'"', '\''}) {
    const std::string quoted = q + what + q;
    const std::string masked = q + std::string(MASK) + q;
    for (size_t at = 0; (at = text.find(quoted, at)) != std::string::npos; at += masked.size()) {
      text.replace(at, quoted.size(), masked);
    }
  }
  if (!bare) return;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += MASK.size()) {
    text.replace(at, what.size(), MASK);
  }
}

}  // namespace

ConnSecrets::ConnSecrets(std::string_view conninfo) {
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) {
    uriForms(conninfo, forms_);
  } else {
    keywordForms(conninfo, forms_);
  }
  std::erase_if(forms_, [](const std::string& f) { return f.empty(); });
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string ConnSecrets::Mask(std::string text) const {
  for (const std::string& f : forms_) replaceAll(text, f, f.size() >= 4);
  return text;
}

std::string DbErrorText(const std::exception& e) {
  std::string s = e.what();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

PgConn::PgConn(std::unique_ptr<pqxx::connection> c, const ConnSecrets* secrets)
    : conn_(std::move(c)), secrets_(secrets) {}
PgConn::~PgConn() = default;

std::string PgConn::ErrorText(const std::exception& e) const {
  return secrets_ ? secrets_->Mask(DbErrorText(e)) : DbErrorText(e);
}

runtime::Error PgConn::Prepare(const std::string& name, const std::string& sql) {
  if (prepared_.count(name)) return {};
  try {
    conn_->prepare(name, sql);
    conn_->prepare_now(name);
  } catch (const pqxx::broken_connection& e) {
    broken = true;
    return runtime::Error(ErrorText(e));
  } catch (const std::exception& e) {
    try {
      conn_->unprepare(name);
    } catch (const std::exception&) {
    }
    return runtime::Error(ErrorText(e));
  }
  prepared_.insert(name);
  return {};
}

namespace {

// Whether the database has closed an idle connection (a restart, a terminated session): it has
// sent what a connection that asked nothing never gets, its last error and the end.
bool closedWhileIdle(PgConn& c) {
  if (!c.conn().is_open()) return true;
  pollfd p{c.conn().sock(), POLLIN, 0};
  if (p.fd < 0) return true;
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

}  // namespace

PgPool::PgPool(std::string conninfo, size_t size)
    : conninfo_(std::move(conninfo)), secrets_(conninfo_), size_(size == 0 ? 1 : size) {}

PgPool::~PgPool() = default;

runtime::Result<std::unique_ptr<PgConn>> PgPool::open() {
  try {
    auto c = std::make_unique<pqxx::connection>(conninfo_);
    pqxx::nontransaction tx(*c);
    tx.exec0("SET TIME ZONE 'UTC'");
    tx.commit();
    return std::make_unique<PgConn>(std::move(c), &secrets_);
  } catch (const std::exception& e) {
    return runtime::Error(secrets_.Mask(DbErrorText(e)));
  }
}

runtime::Error PgPool::With(const std::function<void(PgConn&)>& fn) {
  std::unique_ptr<PgConn> c;
  {
    runtime::UniqueLock lk(mu_);
    cv_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  // One the database has closed meanwhile is replaced before it is used: a query on it would
  // fail (and libpqxx loses the result of a query that finds its connection gone when it
  // returns: the result is made after the connection's encoding is read, which then throws).
  if (c && closedWhileIdle(*c)) c.reset();
  if (!c) {
    auto r = open();
    if (!r.ok()) {
      runtime::MutexLock lk(mu_);
      --open_;
      cv_.notify_one();
      return r.error();
    }
    c = std::move(*r);
  }
  try {
    fn(*c);
  } catch (...) {
    c->broken = true;  // not expected: fn catches what the database throws
  }
  bool keep = !c->broken && c->conn().is_open();
  runtime::MutexLock lk(mu_);
  if (keep) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  cv_.notify_one();
  return {};
}

runtime::Error PgPool::Ping() {
  return With([](PgConn&) {});
}

}  // namespace flx::sqlrelay
