// Test-only: a message's content as bytes that two decodings of the same input agree on, for
// comparing them (tests and fuzz targets).
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace flx::tagging::testing {

// The message without its unknown fields, written in one order (maps sorted).
inline std::string CanonicalBytes(const google::protobuf::Message& in) {
  std::unique_ptr<google::protobuf::Message> m(in.New());
  m->CopyFrom(in);
  m->DiscardUnknownFields();
  std::string out;
  {
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::io::CodedOutputStream c(&s);
    c.SetSerializationDeterministic(true);
    m->SerializeToCodedStream(&c);
  }
  return out;
}

}  // namespace flx::tagging::testing
