// The contract between a device client and its flow adaptor. The client's reader thread calls
// Decode once per received message (a message that is not a control message), in arrival order,
// and waits for it (a client that spreads its datagrams over decoding lanes gives each lane an
// adaptor of its own, made by Fork, and every lane Learns from the datagrams that teach); Cleanup
// is called once when the client closes, possibly while the reader still calls Decode for messages
// left in its queue.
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

// Where DecodeInto builds records: each record is built in the memory it will be sent from.
// Take hands out a zeroed full-size record, valid until the next Take; Keep passes the record
// last taken on (a record taken and not kept is forgotten at the next Take).
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual record::FLX Take() = 0;
  virtual void Keep() = 0;
};

// Tells, for an adaptor whose datagrams a client spreads over several decoding lanes, which
// datagrams teach the adaptor something (templates, options data): those must reach every lane,
// in their order, so that each lane decodes its own datagrams with what a single reader would
// have learnt by then. One scanner per dispatching thread; it keeps what it has seen.
class LearnScan {
 public:
  virtual ~LearnScan() = default;
  // True for a datagram that may teach the adaptor something, and for any it cannot read.
  virtual bool Teaches(std::span<const uint8_t> datagram) = 0;
};

class FlowAdaptor {
 public:
  virtual ~FlowAdaptor() = default;
  virtual void Cleanup() = 0;
  virtual DecodeResult Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) = 0;
  // Decode, with the records built through `sink` in their order; false when the message was
  // not usable (then nothing was kept). This one decodes with Decode and copies each record;
  // adaptors on the hot path build in place.
  virtual bool DecodeInto(std::span<const uint8_t> datagram, ClientFlowControl* ctl,
                          RecordSink& sink) {
    DecodeResult res = Decode(datagram, ctl);
    if (!res.ok) return false;
    for (const record::Record& r : res.records) {
      record::FLX dst = sink.Take();
      record::CopyRecord(r, dst);
      sink.Keep();
    }
    return true;
  }

  // Spreading one exporter over decoding lanes. Fork: a new adaptor of the same settings that
  // has learnt what this one has (templates, options data), for a lane of its own; null when
  // the adaptor cannot be spread. Learn: takes in what the datagram teaches without yielding,
  // logging or counting anything (a lane that does not decode a datagram still learns from it).
  // NewLearnScan: the dispatcher's scanner (null when Fork is).
  virtual std::unique_ptr<FlowAdaptor> Fork() const { return nullptr; }
  virtual void Learn(std::span<const uint8_t> datagram) { (void)datagram; }
  virtual std::unique_ptr<LearnScan> NewLearnScan() const { return nullptr; }
};

}  // namespace flx::flow
