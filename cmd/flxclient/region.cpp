#include "region.h"

#include <cctype>

#include "runtime/format.h"

namespace flx::cmd {

namespace {

std::string apiURL(std::string_view host) {
  return "https://" + std::string(host) + "/api/internal";
}
std::string flowURL(std::string_view host) { return "https://" + std::string(host); }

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

}  // namespace flx::cmd
