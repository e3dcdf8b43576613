// The item of a client's parsed, decoded and packer queues: one flow record or one control
// message found in the packet stream. It is two handles wide: the record (its struct handle and
// the message that owns it) and, for the rare control message, a shared pointer to it. Moving
// one allocates nothing; the pipeline hands each record on by moving its parsedMessage.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "control/control.h"
#include "record/flx.h"
#include "runtime/queue.h"

namespace flx::client {

struct parsedMessage {
  record::Record flx;                                      // valid when control is null
  std::shared_ptr<const control::ControlMessage> control;  // set for a control message

  parsedMessage() = default;
  explicit parsedMessage(record::Record r) : flx(std::move(r)) {}
  explicit parsedMessage(std::shared_ptr<const control::ControlMessage> c)
      : control(std::move(c)) {}

  bool IsControl() const { return control != nullptr; }
  bool IsRecord() const { return control == nullptr && flx.IsValid(); }
};

// Queues between the stages; a writer waits while one is full.
using ParsedQueue = runtime::BlockingQueue<parsedMessage>;
using FLXRecordQueue = runtime::BlockingQueue<record::Record>;

inline constexpr size_t PIPELINE_QUEUE_LEN = 10000;  // raw, parsed, decoded, packer
inline constexpr size_t RECORD_QUEUE_LEN = 10000;    // snmpFLX, stFLX, activeFLX, enrichFLX

}  // namespace flx::client
