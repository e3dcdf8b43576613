#include "netflow/decoder.h"

#include "netflow/read.h"
#include "runtime/format.h"

namespace flx::netflow {

runtime::Error Decoder::Read(std::span<const uint8_t> d, Message& out, RecordVisitor* visitor) {
  out.kind = MessageKind::None;
  read::Stream s(d);
  uint64_t version = 0;
  if (auto e = s.BigEndian(2, &version))
    return runtime::Errorf("failed to read netflow version number: %v", e);
  switch (version) {
    case 1:
      out.kind = MessageKind::V1;
      return out.v1.Unmarshal(d);
    case 5:
      out.kind = MessageKind::V5;
      return out.v5.Unmarshal(d);
    case 6:
      out.kind = MessageKind::V6;
      return out.v6.Unmarshal(d);
    case 7:
      out.kind = MessageKind::V7;
      return out.v7.Unmarshal(d);
    case 9:
      out.kind = MessageKind::V9;
      return netflow9::Read(d, session_, out.v9, visitor, nullptr, borrow_);
    case 10:
      out.kind = MessageKind::Ipfix;
      return ipfix::Read(d, session_, out.ipfix, visitor, nullptr, borrow_);
    default:
      return runtime::Errorf("netflow: unsupported version %d", version);
  }
}

}  // namespace flx::netflow
