// The API's device replies are outside text: every reader must refuse or accept it without
// crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"
#include "api/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)flx::api::json::Parse(text);
  (void)flx::api::ParseDeviceRecord(text);
  (void)flx::api::ParseOneDeviceWrapper(text);
  (void)flx::api::ParseDeviceInfoWrapper(text);
  return 0;
}
