// The streaming-telemetry settings (-st_v1 / TW_ST_V1): any text is refused or read into the
// settings, and no error text quotes the settings' secrets (the login's password, the inline key).
// A "...File" key may name the certificate file this target writes at its start
// ("/tmp/flx-fuzz-stv1/ca.pem"); texts naming device, process or system files are skipped (a
// device file may never end).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "telemetry/stv1_config.h"

namespace {

struct Setup {
  Setup() {
    ::mkdir("/tmp/flx-fuzz-stv1", 0700);
    std::ofstream("/tmp/flx-fuzz-stv1/ca.pem")
        << "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  }
};

// The value of a key in the text when it is a plain JSON string (no escapes).
std::string plainValue(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  size_t k = text.find(quoted);
  if (k == std::string_view::npos) return "";
  size_t colon = text.find(':', k + quoted.size());
  if (colon == std::string_view::npos) return "";
  size_t open = text.find('"', colon);
  if (open == std::string_view::npos) return "";
  size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return "";
  std::string_view v = text.substr(open + 1, close - open - 1);
  if (v.find('\\') != std::string_view::npos) return "";
  return std::string(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  (void)s;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view dir : {"/dev", "/proc", "/sys", "/run"})
    if (text.find(dir) != std::string_view::npos) return 0;
  auto c = flx::telemetry::GetSTCredentials(text);
  if (c.ok()) {
    if (c->dialoutServer.empty() && !c->dest.empty() &&
        (c->username.empty() || c->password.empty()))
      __builtin_trap();
    return 0;
  }
  const std::string why = c.error().message();
  for (std::string_view key : {"password", "clientKey"}) {
    const std::string secret = plainValue(text, key);
    // A secret that is also written elsewhere in the text (as a file name) may be quoted there.
    if (secret.size() < 8 || text.find(secret) != text.rfind(secret)) continue;
    if (why.find(secret) == std::string::npos) continue;
    // The error names the secret: it must be by chance (the same words in the error's own
    // text), so the same text with another secret of the same length gives it too.
    std::string other(text);
    other.replace(other.find(secret), secret.size(), std::string(secret.size(), 'Q'));
    auto again = flx::telemetry::GetSTCredentials(other);
    if (again.ok() || again.error().message().find(secret) == std::string::npos) __builtin_trap();
  }
  return 0;
}
