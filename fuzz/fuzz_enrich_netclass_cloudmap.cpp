// The cloud-map builder on any file contents: it builds or fails without crashing, every record
// it kept or skipped is accounted for, and a lookup of any address answers a known cloud (or
// none) with the service text of a tag.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enrich/netclass/appset.h"

using namespace flx::enrich::netclass;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto set = NewCloudSetFromText(in, {}, nullptr, "");
  if (!set.ok()) return 0;
  const CloudSet& s = **set;
  const CloudSetCounts& c = s.Counts();
  if (s.Len() < 0 || c.badLines < 0 || s.Len() + c.invalidClouds + c.badIPs > int64_t(size))
    __builtin_trap();
  // Addresses taken from the input's own bytes: 4, 16 and an odd length.
  for (size_t len : {size_t(4), size_t(16), size_t(7)}) {
    for (size_t off = 0; off + len <= size && off < 64; off += 8) {
      auto [cloud, service] = s.GetCloud({data + off, len});
      if (!cloud.empty() && cloud != "aws" && cloud != "gcp" && cloud != "azure") __builtin_trap();
      if (cloud.empty() && !service.empty()) __builtin_trap();
    }
  }
  return 0;
}
