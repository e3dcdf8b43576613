// Functional-test requests from Kafka: any value through the request reader (the message's
// limits, then the record's bounded reader); a request that decodes gives a record that
// serializes and reads back as one record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tagging/functest.h"

using namespace flx::tagging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flx::kafka::ConsumerMessage m;
  m.Topic = std::string(FUNCTEST_REQUEST_TOPIC);
  m.Offset = 3;
  m.Value.assign(reinterpret_cast<const char*>(data), size);
  auto r = DecodeFunctestRequest(m);
  if (!r.ok()) return 0;
  (void)r->ShouldBeHandled(12, 34, 0, "host");
  std::string again = SerializeFlow(r->Flow);
  auto back = DeserializeFlow(again);
  if (!back.ok()) std::abort();
  if (back->L4SrcPort() != r->Flow.L4SrcPort()) std::abort();
  // The record alone, as the sample server would frame it.
  // Only that it returns: most inputs are no record, and either way is right.
  DeserializeFlow(std::string_view(reinterpret_cast<const char*>(data), size)).Ignore();
  return 0;
}
