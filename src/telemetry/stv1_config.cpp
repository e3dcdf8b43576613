#include "telemetry/stv1_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "flow/columns.h"
#include "runtime/format.h"

namespace flx::telemetry {

namespace {

using Json = nlohmann::json;

runtime::Result<std::string> readFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return runtime::Errorf("open %s: %s", path, errno ? std::strerror(errno) : "cannot open file");
  }
  std::string out;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > MAX_ST_FILE) {
      return runtime::Errorf("read %s: file larger than %d bytes", path, MAX_ST_FILE);
    }
  }
  if (in.bad()) return runtime::Errorf("read %s: %s", path, std::strerror(errno));
  return out;
}

}  // namespace

runtime::Result<STv1Config> GetSTCredentials(std::string_view text) {
  if (text.empty() || text == "{}") return STv1Config{};
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes what it last read, which can be part of a password or key.
    return runtime::Errorf("invalid JSON in the ST settings at byte %d", e.byte);
  } catch (const Json::exception&) {
    return runtime::Error("invalid JSON in the ST settings");
  }
  std::map<std::string, std::string> m;
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return runtime::Errorf("json: cannot unmarshal %s into Go value of type map[string]string",
                             flow::JsonKind(doc));
    }
    for (const auto& [k, v] : doc.items()) {
      if (v.is_null()) {
        m[k] = "";
      } else if (!v.is_string()) {
        return runtime::Errorf("json: cannot unmarshal %s into Go value of type string",
                               flow::JsonKind(v));
      } else {
        m[k] = v.get<std::string>();
      }
    }
  }
  auto get = [&](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  STv1Config c;
  c.dest = get("dest");
  c.caCert = get("caCert");
  c.clientCert = get("clientCert");
  c.clientKey = get("clientKey");
  c.username = get("username");
  c.password = get("password");
  c.dialoutServer = get("dialoutServer");
  c.generateInterfaces = get("generateInterfaces") == "true";
  c.plainText = get("plainText") == "true";
  if (!c.dialoutServer.empty()) return c;

  if (m.size() < 6) return runtime::Errorf("Expected at least 6 key/values; got %d", m.size());
  for (const char* k : {"dest", "username", "password"}) {
    if (get(k).empty()) return runtime::Errorf("Key %s in ST config is blank", k);
  }
  struct {
    const char* key;
    std::string* value;
  } material[] = {
      {"caCert", &c.caCert}, {"clientCert", &c.clientCert}, {"clientKey", &c.clientKey}};
  auto blank = [&](const char* key) {
    return get(key).empty() && get(std::string(key) + "File").empty();
  };
  // TLS without a client certificate: the CA alone, neither certificate nor key.
  const bool oneWay = blank("clientCert") && blank("clientKey");
  for (const auto& item : material) {
    std::string fileKey = std::string(item.key) + "File";
    std::string path = get(fileKey);
    // Explicit plain text needs no material (any given is still read and used).
    if (item.value->empty() && path.empty()) {
      if (c.plainText || (oneWay && item.value != &c.caCert)) continue;
      return runtime::Errorf("Key %s/%sFile in ST config is blank", item.key, item.key);
    }
    if (!path.empty()) {
      runtime::Result<std::string> content = readFile(path);
      if (!content.ok()) return content.error();
      *item.value = std::move(*content);
    }
  }
  return c;
}

}  // namespace flx::telemetry
