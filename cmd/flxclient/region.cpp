#include "region.h"

#include <cctype>

#include "runtime/format.h"

namespace flx::cmd {

namespace {

std::string apiURL(std::string_view host) {
  return "https://" + std::string(host) + "/api/internal";
}
std::string flowURL(std::string_view host) { return "https://" + std::string(host); }

std::string maskOne(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view auth = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = auth.substr(0, at);
  size_t colon = user.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(user.substr(0, colon));
  out.append(":xxxxx");
  out.append(url.substr(start + at));
  return out;
}

}  // namespace

bool ValidRegion(std::string_view region) {
  for (char c : region)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return region.size() <= 63;
}

void FixupRegion(Flags& f, runtime::Logger& log) {
  if (f.region.empty()) return;
  std::string upper;
  for (char c : f.region)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string api, flow;
  if (upper == "EU") {
    api = apiURL("api.eu.morvex.com");
    flow = flowURL("flow.eu.morvex.com");
  } else if (upper == "US") {
    api = std::string(DEFAULT_API_URL);
    flow = std::string(DEFAULT_FLOW_URL);
  } else {
    api = apiURL("api." + f.region + ".morvex.com");
    flow = flowURL("flow." + f.region + ".morvex.com");
  }
  f.api = api;
  f.tag_url = api + std::string(TAG_URL_SUFFIX);
  f.metrics = "tsdb:" + flow + "/tsdb";
  f.servers = flow;
  log.Infof(runtime::LOG_PREFIX, "Using %s region: %s %s %s %s", f.region, f.api, f.tag_url,
            f.metrics, f.servers);
}

std::string MaskURLs(std::string_view urls) {
  std::string out;
  size_t s = 0;
  for (;;) {
    size_t c = urls.find(',', s);
    out += maskOne(urls.substr(s, c == std::string_view::npos ? urls.npos : c - s));
    if (c == std::string_view::npos) break;
    out.push_back(',');
    s = c + 1;
  }
  return out;
}

}  // namespace flx::cmd
