// The masker and the reverse-DNS tagger as a device client builds them (client::EnrichService):
// the entry hands NewEnrichService's result to the client in ClientEnv::enrich.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/enrich_hook.h"

namespace flx::enrich {

struct EnrichTimes {
  std::chrono::milliseconds taggerSend{std::chrono::minutes(20)};
  std::chrono::milliseconds taggerForget{std::chrono::hours(24)};
};

std::unique_ptr<client::EnrichService> NewEnrichService(EnrichTimes t = {});

// The tagger's API root from -tag_url: split at "/", with more than four fields the first three
// joined by "/" (scheme and host), else the whole value.
std::string APIRootFromTagURL(const std::string& tagURL);

}  // namespace flx::enrich
