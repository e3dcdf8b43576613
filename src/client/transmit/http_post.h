// One queued HTTP post of a packed batch, as the packer (and the proxy's per-device sender)
// writes it and the HTTP senders send it. A plain value: copied into and out of queues; the
// body bytes are shared between the posts of one batch and never changed after queuing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/queue.h"

namespace flx::client::transmit {

struct FLXHttpPost {
  // The request body is Data[DataOffset..]: the posts of one batch share one buffer (flow
  // servers get it whole, alert forwarders from byte 80 on).
  std::shared_ptr<const std::string> Data;
  size_t DataOffset = 0;
  std::string ContentType;  // "Content-Type"
  std::string Url;          // target without query; also the key of the per-URL queue
  int64_t ServerId = 0;     // query "sid"
  std::string SenderId;     // query "sender_id"
  int64_t RunCheck = 0;     // query "run_check"
  // API credentials; either may be absent (nullptr). Both present: authentication headers.
  std::shared_ptr<const std::string> UserEmail;
  std::shared_ptr<const std::string> UserPassword;
  uint64_t Discarded = 0;  // "X-TW-Discarded-Flows" Discarded/Total, only when Total != 0
  uint64_t Total = 0;
  uint32_t ShardNum = 0;  // "X-TW-Shard-Number", only when not 0
  bool Tee = false;       // a copy for a secondary destination (changes only log lines)
  uint64_t Records = 0;   // records in the batch, for the senders' counts of what became of it

  std::string_view Body() const {
    if (!Data || DataOffset > Data->size()) return {};
    return std::string_view(*Data).substr(DataOffset);
  }
};

// The post queue between batch writers and HTTP senders (writers wait when it is full).
using PostQueue = runtime::BlockingQueue<FLXHttpPost>;

inline constexpr size_t POST_QUEUE_LEN = 100;                    // the client's post queue
inline constexpr size_t URL_QUEUE_LEN = 100;                     // each sender's queue per URL
inline constexpr uint64_t URL_QUEUE_BYTES = uint64_t{64} << 20;  // and the body bytes it holds

}  // namespace flx::client::transmit
