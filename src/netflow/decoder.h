// The version dispatcher: reads the version number of an export datagram and hands the whole
// datagram to the decoder of that version.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "netflow/fixed.h"
#include "netflow/ipfix.h"
#include "netflow/netflow9.h"
#include "netflow/session.h"
#include "runtime/result.h"

namespace flx::netflow {

enum class MessageKind : uint8_t { None, V1, V5, V6, V7, V9, Ipfix };

// The result of Decoder::Read: the member named by kind is filled. Reuse one Message across
// calls; its stores keep their capacity.
struct Message {
  MessageKind kind = MessageKind::None;
  netflow1::Packet v1;
  netflow5::Packet v5;
  netflow6::Packet v6;
  netflow7::Packet v7;
  netflow9::Packet v9;
  ipfix::Message ipfix;
};

class Decoder {
 public:
  explicit Decoder(Session* session) : session_(session) {}
  // v9 and IPFIX messages then refer into the datagram given to Read instead of into a copy of
  // its body: the caller keeps the datagram until it is done with the message.
  void BorrowDatagrams(bool on) { borrow_ = on; }

  // Decodes one datagram into out. With a visitor, v9 and IPFIX data records go to it as they
  // are decoded instead of into out (templates are still registered and listed in out). On an
  // error out holds what was decoded before it, and the visitor may have seen records of the
  // failed datagram.
  runtime::Error Read(std::span<const uint8_t> datagram, Message& out,
                      RecordVisitor* visitor = nullptr);

  bool AddTemplate(uint32_t sourceID, std::shared_ptr<const Template> t) {
    return session_->AddTemplate(sourceID, std::move(t));
  }
  std::shared_ptr<const Template> GetTemplate(uint32_t sourceID, uint16_t templateID) const {
    return session_->GetTemplate(sourceID, templateID);
  }
  void Lock() { session_->Lock(); }
  void Unlock() { session_->Unlock(); }
  Session* session() const { return session_; }

 private:
  Session* session_;
  bool borrow_ = false;
};

inline Decoder NewDecoder(Session* session) { return Decoder(session); }

}  // namespace flx::netflow
