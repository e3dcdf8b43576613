// The SQL relay's schema fixture (tests/proxy/sqlrelay/schema.sql) in a throwaway cluster: loaded
// once into the database "fixture", which each test copies. Header only, for the tests that link
// libpqxx (through flx_sqlrelay_db).
#pragma once

#include <fstream>
#include <pqxx/pqxx>
#include <sstream>
#include <string>

#include "support/postgres.h"

namespace flx::testsupport {

// Runs SQL on the database (no transaction).
inline void ExecSQL(const std::string& conninfo, const std::string& sql) {
  pqxx::connection c(conninfo);
  pqxx::nontransaction tx(c);
  tx.exec(sql);
}

// Creates the database "fixture" from the schema fixture; the empty text, or why it failed.
inline std::string LoadRelayFixture(const PgCluster& cluster) {
  std::ifstream f(std::string(FLX_SOURCE_DIR) + "/tests/proxy/sqlrelay/schema.sql");
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    ExecSQL(cluster.Conninfo(), "CREATE DATABASE fixture");
    ExecSQL(cluster.Conninfo("fixture"), ss.str());
  } catch (const std::exception& e) {
    return std::string("the schema fixture failed: ") + e.what();
  }
  return "";
}

// A fresh copy of the fixture under the name.
inline void CopyRelayFixture(const PgCluster& cluster, const std::string& dbname) {
  ExecSQL(cluster.Conninfo(), "CREATE DATABASE " + dbname + " TEMPLATE fixture");
}

}  // namespace flx::testsupport
