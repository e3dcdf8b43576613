// One sampled packet header: the first byte picks the header protocol, the rest is the header,
// copied to a buffer of exactly its size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "flow/sflow_decode.h"

namespace {

struct Quiet : flx::flow::SFlowCallbacks {
  int callback_sflow_sample(const flx::flow::SFSample&) override { return 0; }
  void callback_sflow_bad_packet_IDump(std::string_view, uint32_t, std::string_view) override {}
  void callback_sflow_bad_packet_IIIDump(std::string_view, uint32_t, uint32_t, uint32_t,
                                         std::string_view) override {}
  void callback_sflow_mispad_IIIDump(std::string_view, uint32_t, uint32_t, uint32_t,
                                     std::string_view) override {}
  void callback_sflow_bad_packet_SII(std::string_view, std::string_view, uint32_t,
                                     uint32_t) override {}
  void callback_sflow_bad_packet_SS(std::string_view, std::string_view, std::string_view) override {
  }
  void callback_sflow_bad_packet_II(std::string_view, uint32_t, uint32_t) override {}
  void callback_sflow_mispad_SIIDump(std::string_view, std::string_view, uint32_t, uint32_t,
                                     std::string_view) override {}
  void callback_sflow_unknown_warning(std::string_view, std::string_view, std::string_view,
                                      uint32_t) override {}
  void callback_sflow_non_ip_warning(uint32_t, std::string_view) override {}
  void callback_sflow_mpls_tunnel() override {}
  void callback_sflow_mpls_vc() override {}
  void callback_sflow_mpls_ftn() override {}
  void callback_sflow_mpls_ldp_fec() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> hdr(data + 1, data + size);
  flx::flow::SFSample s;
  s.headerProtocol = data[0] % 20;
  s.header = hdr.data();
  s.headerLen = int32_t(hdr.size());
  Quiet q;
  flx::flow::sflow_decode_header(s, q, std::span<const uint8_t>(data, size));
  return s.gotIPV4 && s.gotIPV6 ? 1 : 0;
}
