#include "sqlrelay/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cstdlib>

#include "runtime/format.h"

namespace flx::sqlrelay {

RelayKey RelayKey::Random() {
  std::string key(32, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ssize_t r = ::getrandom(key.data() + got, key.size() - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
    // getrandom only fails with EINTR (retried) or on kernels without it, which this
    // system does not run on.
    if (r < 0 && errno != EINTR) std::abort();
  }
  return RelayKey(std::move(key));
}

std::string RelayKey::SecretFor(int64_t companyId, int64_t deviceId) const {
  std::string msg = runtime::Sprintf("%d:%d", companyId, deviceId);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) runtime::Appendf(out, "%02x", mac[i]);
  return out;
}

bool RelayKey::Check(int64_t companyId, int64_t deviceId, std::string_view secret) const {
  std::string want = SecretFor(companyId, deviceId);
  return secret.size() == want.size() &&
         CRYPTO_memcmp(secret.data(), want.data(), want.size()) == 0;
}

}  // namespace flx::sqlrelay
