// Control-message parsing on arbitrary datagrams: both forms must agree and never read past
// the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  auto msg = flx::control::ParseControlMsg(d);
  flx::control::DiscardedFlowMessage disc;
  flx::control::ShardIncludeMessage shard;
  uint32_t kind = flx::control::ParseControlMsgInto(d, &disc, &shard);
  if ((msg != nullptr) != (kind != 0)) abort();
  if (msg) {
    (void)msg->ForThisShard(0);
    (void)msg->ForThisShard(7);
  }
  return 0;
}
