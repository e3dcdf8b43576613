#include "flow/options.h"

namespace flx::flow {

NbarApp* OptionsTracker::Entry(uint32_t id) {
  auto it = apps_.find(id);
  if (it != apps_.end()) return &it->second;
  if (apps_.size() >= MAX_APPS) {
    refused_++;
    return nullptr;
  }
  return &apps_[id];
}

}  // namespace flx::flow
