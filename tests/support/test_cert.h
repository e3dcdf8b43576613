// A throwaway self-signed certificate for 127.0.0.1 and localhost, for TLS peers in tests.
#pragma once

#include <string>

namespace flx::testsupport {

// Written as PEM files in a temporary directory of its own, removed with the object.
struct TestCert {
  std::string dir, cert, key;  // the directory and the two files' paths
  std::string cert_pem, key_pem;

  TestCert();
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
};

}  // namespace flx::testsupport
