// The SQL relay's schema fixture (tests/sqlrelay/schema.sql) in a throwaway cluster: loaded
// once into the database "fixture", which each test copies. Header only, for the tests that link
// libpqxx (through flx_sqlrelay_db).
#pragma once

#include <gtest/gtest.h>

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
  std::ifstream f(std::string(FLX_SOURCE_DIR) + "/tests/sqlrelay/schema.sql");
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

// A suite of tests on the fixture: one cluster for the suite (cluster_ stays null, with the
// reason in why_, when PostgreSQL cannot start here), a fresh copy of the fixture per test.
class RelayDbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (cluster_) return;
    cluster_ = PgCluster::Start(&why_).release();
    if (!cluster_) return;
    why_ = LoadRelayFixture(*cluster_);
    if (!why_.empty()) {
      delete cluster_;
      cluster_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // The name of a new copy of the fixture: the prefix and a number.
  static std::string freshCopy(const std::string& prefix) {
    std::string name = prefix + std::to_string(++copies_);
    CopyRelayFixture(*cluster_, name);
    return name;
  }

  static inline PgCluster* cluster_ = nullptr;
  static inline std::string why_;
  static inline int copies_ = 0;
};

}  // namespace flx::testsupport
