// A device's telemetry message as the dial-in subscriber receives it: the own decoder and the
// top-level scan must never read outside the bytes, and must agree with the generated parser of
// the same message: the same bytes refused, and for bytes taken, the same system id, sync flag,
// keys and values, entry by entry.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "st/telemetry.pb.h"
#include "telemetry/st/update.h"

using namespace flx::telemetry::st;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void same(const telemetry::KeyValue& want, const STKeyValue& got) {
  check(want.key() == got.key);
  using KV = telemetry::KeyValue;
  switch (want.value_case()) {
    case KV::kDoubleValue: {
      check(got.val.kind == Value::Double);
      const double w = want.double_value();
      check(std::memcmp(&w, &got.val.d, sizeof w) == 0);
      break;
    }
    case KV::kIntValue:
      check(got.val.kind == Value::Int && got.val.i == want.int_value());
      break;
    case KV::kUintValue:
      check(got.val.kind == Value::Uint && got.val.u == want.uint_value());
      break;
    case KV::kSintValue:
      check(got.val.kind == Value::Sint && got.val.i == want.sint_value());
      break;
    case KV::kBoolValue:
      check(got.val.kind == Value::Bool && got.val.b == want.bool_value());
      break;
    case KV::kStrValue:
      check(got.val.kind == Value::Str && got.val.s == want.str_value());
      break;
    case KV::kBytesValue:
      check(got.val.kind == Value::Bytes && got.val.s == want.bytes_value());
      break;
    case KV::VALUE_NOT_SET:
      check(got.val.kind == Value::None);
      break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The generated parser says why it refuses a text field on the log; that is no finding here.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    return true;
  }();
  (void)quiet;

  const Bytes wire(data, size);
  const MessageScan scan = ScanSTMessage(wire);
  STMessage got;
  got.systemId = "left over";
  got.kv.push_back({"left over", Value::OfUint(1)});
  const WireError err = DecodeSTMessage(wire, got);

  telemetry::OpenConfigData want;
  const bool parsed = want.ParseFromArray(data, static_cast<int>(size));
  check(parsed == (err == WireError::None));
  if (!parsed) return 0;

  // The scan decodes nothing, but sees the same entries and flag of a message that decodes.
  check(scan.err == WireError::None);
  check(scan.entries == got.kv.size());
  check(scan.syncResponse == got.syncResponse);

  check(want.system_id() == got.systemId);
  check(want.sync_response() == got.syncResponse);
  check(static_cast<size_t>(want.kv_size()) == got.kv.size());
  for (int i = 0; i < want.kv_size(); i++) same(want.kv(i), got.kv[i]);
  return 0;
}
