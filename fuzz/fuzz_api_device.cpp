// The API's device replies are outside text: every reader must refuse or accept it without
// crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"
#include "api/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A refusal is an answer too: what is looked for is a crash or a leak.
  flx::api::json::Parse(text).Ignore();
  flx::api::ParseDeviceRecord(text).Ignore();
  flx::api::ParseOneDeviceWrapper(text).Ignore();
  flx::api::ParseDeviceInfoWrapper(text).Ignore();
  return 0;
}
