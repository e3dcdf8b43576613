// The contract between a device client and its one flow adaptor. The client's single reader
// thread calls Decode once per received message (a message that is not a control message), in
// arrival order, and waits for it; Cleanup is called once when the client closes, possibly while
// the reader still calls Decode for messages left in its queue.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record/flx.h"

namespace flx::flow {

// The client's one control record, passed to every Decode. While TemplateOnly is set the IPFIX
// and NetFlow v9 adaptor learns templates and yields no records; other adaptors ignore it.
struct ClientFlowControl {
  bool TemplateOnly = false;
};

// What Decode gives: fresh records, each in a message of its own, and whether the message was
// usable. When ok is false the client ignores the records.
struct DecodeResult {
  std::vector<record::Record> records;
  bool ok = false;
};

class FlowAdaptor {
 public:
  virtual ~FlowAdaptor() = default;
  virtual void Cleanup() = 0;
  virtual DecodeResult Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) = 0;
};

}  // namespace flx::flow
