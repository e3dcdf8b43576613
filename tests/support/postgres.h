// A throwaway PostgreSQL cluster for tests: initdb in a temporary directory under /tmp, the
// server listening on a unix socket in that directory only (no TCP), stopped and removed when
// the object goes. As root the server runs as the postgres user (initdb refuses root).
#pragma once

#include <memory>
#include <string>

namespace flx::testsupport {

class PgCluster {
 public:
  // Starts a cluster; nullptr with *why set when the server cannot start here (no PostgreSQL
  // installed, no postgres user, initdb or start failing: the reason and the log's tail).
  static std::unique_ptr<PgCluster> Start(std::string* why);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A libpq connection string for a database of the cluster (as the superuser postgres).
  std::string Conninfo(const std::string& dbname = "postgres") const;
  const std::string& Dir() const { return dir_; }

 private:
  PgCluster() = default;
  std::string bin_, dir_;
  bool asPostgres_ = false;
};

}  // namespace flx::testsupport
