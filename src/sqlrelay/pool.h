// A small pool of PostgreSQL connections (libpqxx) that allows concurrent use: a caller takes
// a connection for one query, the pool opens connections on demand up to its size and waits
// for a free one beyond that. Each connection prepares its named statements itself, the first
// time a query needs them on that connection; a connection that broke is dropped, and the next
// caller opens a fresh one. Every session runs in UTC. No error text leaves the pool with the
// connection string's password in it (ConnSecrets).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <pqxx/connection>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "runtime/thread_annotations.h"

namespace flx::sqlrelay {

// The password of a libpq connection string, in every form an error text may quote it: libpq
// quotes the pieces it cannot parse, such as a password with a bad %-escape ("invalid
// percent-encoded token: "<password>""). Both forms are read: a URI
// ("postgresql://user:pw@host/db", "...?password=pw") with the password percent-encoded or raw
// (with the "@" or "/" libpq would have split it at), and key=value ("password=pw",
// "password='p w'"), with the pieces an unquoted blank would have split it into.
class ConnSecrets {
 public:
  explicit ConnSecrets(std::string_view conninfo);
  // The text with every form of the password replaced by "xxxxx": wherever it stands in quotes,
  // and anywhere when at least 4 bytes long (a shorter one is masked only where quoted, so that
  // the rest of a message stays readable).
  std::string Mask(std::string text) const;
  // The forms masked, longest first.
  const std::vector<std::string>& Forms() const { return forms_; }

 private:
  std::vector<std::string> forms_;
};

class PgConn {
 public:
  explicit PgConn(std::unique_ptr<pqxx::connection> c, const ConnSecrets* secrets = nullptr);
  ~PgConn();
  pqxx::connection& conn() { return *conn_; }
  // Makes the named statement ready on this connection (once). The error is the database's.
  runtime::Error Prepare(const std::string& name, const std::string& sql);
  // DbErrorText with the connection string's password masked.
  std::string ErrorText(const std::exception& e) const;
  bool broken = false;  // set by the user after a failure of the connection itself

 private:
  std::unique_ptr<pqxx::connection> conn_;
  const ConnSecrets* secrets_;  // the pool's
  std::set<std::string> prepared_;
};

class PgPool {
 public:
  // conninfo: a libpq connection string ("host=/run/pg port=5432 dbname=x user=y").
  explicit PgPool(std::string conninfo, size_t size = 4);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Runs fn on a connection of the pool. Database exceptions are the caller's to catch inside
  // fn; a connection that fn marks broken (or that is no longer open) is dropped. The error is
  // the failure to open a connection.
  runtime::Error With(const std::function<void(PgConn&)>& fn);

  // Opens one connection now, to learn early whether the database is reachable.
  runtime::Error Ping();

 private:
  runtime::Result<std::unique_ptr<PgConn>> open();

  std::string conninfo_;
  ConnSecrets secrets_;
  size_t size_;
  runtime::Mutex mu_;
  std::condition_variable cv_;  // a connection was given back, or a place freed
  std::vector<std::unique_ptr<PgConn>> idle_ FLX_GUARDED_BY(mu_);
  size_t open_ FLX_GUARDED_BY(mu_) = 0;  // connections in use or idle
};

// The message of a database exception without the trailing line feeds. What comes from a
// connection (opening it, preparing, running) goes through PgConn::ErrorText instead.
std::string DbErrorText(const std::exception& e);

}  // namespace flx::sqlrelay
