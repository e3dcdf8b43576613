#include "standin/options.h"

#include <charconv>
#include <string_view>

#include "runtime/format.h"

namespace flx::standin {
namespace {

bool toInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "ENDPOINT=VALUE[:COUNT]"
bool splitOverride(std::string_view v, std::string* ep, int* value, int* count) {
  auto eq = v.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  *ep = std::string(v.substr(0, eq));
  std::string_view rest = v.substr(eq + 1);
  *count = 0;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos) {
    if (!toInt(rest.substr(colon + 1), count) || *count < 0) return false;
    rest = rest.substr(0, colon);
  }
  return toInt(rest, value) && *value >= 0;
}

}  // namespace

runtime::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    while (!a.empty() && a.front() == '-') a.remove_prefix(1);
    auto eq = a.find('=');
    if (eq == std::string_view::npos) return runtime::Errorf("flag %q needs a value", argv[i]);
    std::string_view name = a.substr(0, eq), value = a.substr(eq + 1);
    if (name == "port") {
      if (!toInt(value, &o.port) || o.port < 0 || o.port > 65535)
        return runtime::Errorf("bad port %q", value);
    } else if (name == "port_file") {
      o.port_file = value;
    } else if (name == "devices") {
      o.devices_file = value;
    } else if (name == "email") {
      o.email = value;
    } else if (name == "token_file") {
      o.token_file = value;
    } else if (name == "record") {
      o.record_file = value;
    } else if (name == "prefix") {
      o.prefix = value;
    } else if (name == "flows") {
      o.flows_file = value;
    } else if (name == "tls_cert") {
      o.tls_cert = value;
    } else if (name == "tls_key") {
      o.tls_key = value;
    } else if (name == "tls_client_ca") {
      o.tls_client_ca = value;
    } else if (name == "interfaces") {
      o.interfaces_file = value;
    } else if (name == "retry_after") {
      if (!toInt(value, &o.retry_after) || o.retry_after < 0)
        return runtime::Errorf("bad retry_after %q", value);
    } else if (name == "keep_alive") {
      if (value != "0" && value != "1" && value != "true" && value != "false")
        return runtime::Errorf("bad keep_alive %q (want 1 or 0)", value);
      o.keep_alive = value == "1" || value == "true";
    } else if (name == "count_only") {
      if (value != "0" && value != "1" && value != "true" && value != "false")
        return runtime::Errorf("bad count_only %q (want 1 or 0)", value);
      o.count_only = value == "1" || value == "true";
    } else if (name == "overrides_with_records") {
      if (value != "0" && value != "1" && value != "true" && value != "false")
        return runtime::Errorf("bad overrides_with_records %q (want 1 or 0)", value);
      o.overrides_with_records = value == "1" || value == "true";
    } else if (name == "status" || name == "delay") {
      std::string ep;
      int v = 0, count = 0;
      if (!splitOverride(value, &ep, &v, &count))
        return runtime::Errorf("bad -%s value %q (want ENDPOINT=N[:COUNT])", name, value);
      Override& ov = o.overrides[ep];
      if (name == "status") {
        ov.status = v;
        ov.status_count = count;
      } else {
        ov.delay = std::chrono::milliseconds(v);
        ov.delay_count = count;
      }
    } else {
      return runtime::Errorf("unknown flag %q", argv[i]);
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty() || (!o.tls_client_ca.empty() && o.tls_cert.empty()))
    return runtime::Error("-tls_cert and -tls_key go together; -tls_client_ca needs them");
  return o;
}

}  // namespace flx::standin
