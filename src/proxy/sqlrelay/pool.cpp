#include "proxy/sqlrelay/pool.h"

#include <pqxx/pqxx>

namespace flx::sqlrelay {

std::string DbErrorText(const std::exception& e) {
  std::string s = e.what();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

PgConn::PgConn(std::unique_ptr<pqxx::connection> c) : conn_(std::move(c)) {}
PgConn::~PgConn() = default;

runtime::Error PgConn::Prepare(const std::string& name, const std::string& sql) {
  if (prepared_.count(name)) return {};
  try {
    conn_->prepare(name, sql);
    conn_->prepare_now(name);
  } catch (const pqxx::broken_connection& e) {
    broken = true;
    return runtime::Error(DbErrorText(e));
  } catch (const std::exception& e) {
    try {
      conn_->unprepare(name);
    } catch (const std::exception&) {
    }
    return runtime::Error(DbErrorText(e));
  }
  prepared_.insert(name);
  return {};
}

PgPool::PgPool(std::string conninfo, size_t size)
    : conninfo_(std::move(conninfo)), size_(size == 0 ? 1 : size) {}

PgPool::~PgPool() = default;

runtime::Result<std::unique_ptr<PgConn>> PgPool::open() {
  try {
    auto c = std::make_unique<pqxx::connection>(conninfo_);
    pqxx::nontransaction tx(*c);
    tx.exec0("SET TIME ZONE 'UTC'");
    tx.commit();
    return std::make_unique<PgConn>(std::move(c));
  } catch (const std::exception& e) {
    return runtime::Error(DbErrorText(e));
  }
}

runtime::Error PgPool::With(const std::function<void(PgConn&)>& fn) {
  std::unique_ptr<PgConn> c;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (!c) {
    auto r = open();
    if (!r.ok()) {
      std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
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
