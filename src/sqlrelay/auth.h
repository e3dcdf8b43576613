// The relay's client secrets. The proxy holds one random key; the secret of a child is the
// HMAC-SHA256 of "<company id>:<device id>" under that key, handed to the child in its
// environment (SECRET_ENV) and sent with each of its requests. The server recomputes it, so it
// knows which company and device a request may be about without keeping a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flx::sqlrelay {

// The environment variable through which a child receives its secret.
inline constexpr std::string_view SECRET_ENV = "TW_SQL_RELAY_SECRET";

class RelayKey {
 public:
  // A fresh key from the kernel's random source.
  static RelayKey Random();
  explicit RelayKey(std::string key) : key_(std::move(key)) {}

  // The secret (64 hex digits) of the client launched for this company and device.
  std::string SecretFor(int64_t companyId, int64_t deviceId) const;
  // Whether secret is that of this company and device (compared in constant time).
  bool Check(int64_t companyId, int64_t deviceId, std::string_view secret) const;

 private:
  std::string key_;
};

}  // namespace flx::sqlrelay
