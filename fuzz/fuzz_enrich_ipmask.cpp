// The mask file (-mask_file): the input is the file, read from a memory file by the masker's own
// loader. A file that loads has lengths within its families' widths; its masker then masks the
// addresses of a batch (the addresses of the masker's own test set, both families): a masked
// address is what WouldChange said, and masking it again changes nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "enrich/ipmask.h"
#include "record/batch.h"

namespace {

using namespace flx;

struct Setup {
  int fd = ::memfd_create("mask", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};

const uint32_t V4[] = {0x0a000001, 0x0a01ff07, 0xc0a80101, 0xc0000201, 0x08080808, 0xffffffff, 1};
const uint8_t V6[][16] = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4},
    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  if (s->fd < 0) __builtin_trap();
  if (::ftruncate(s->fd, 0) != 0 || ::pwrite(s->fd, data, size, 0) != ssize_t(size))
    __builtin_trap();
  auto m = enrich::Masker::NewMasker(s->path, nullptr, "");
  if (!m.ok()) return 0;
  enrich::Masker& mask = **m;
  if (mask.V4Len() < 0 || mask.V4Len() > 32 || mask.V6Len() < 0 || mask.V6Len() > 128)
    __builtin_trap();

  const size_t n = std::size(V4) + std::size(V6);
  record::BatchWriter w;
  w.Begin(uint32_t(n));
  std::vector<bool> change;
  for (uint32_t a : V4) {
    record::FLX r = w.Next();
    r.SetIpv4SrcAddr(a);
    r.SetIpv4DstAddr(a);
    change.push_back(mask.WouldChange(enrich::int2ip(a)));
  }
  for (const auto& a : V6) {
    record::FLX r = w.Next();
    r.SetIpv6SrcAddr(std::span<const uint8_t>(a, 16));
    r.SetIpv6DstAddr(std::span<const uint8_t>(a, 16));
    change.push_back(mask.WouldChange(std::span<const uint8_t>(a, 16)));
  }
  record::FLX_List batch = w.Records();
  mask.Mask(batch);
  for (uint32_t i = 0; i < n; i++) {
    record::FLX r = batch.At(i);
    bool changed;
    if (i < std::size(V4)) {
      changed = r.Ipv4SrcAddr() != V4[i];
      if (r.Ipv4DstAddr() != r.Ipv4SrcAddr()) __builtin_trap();
      if (mask.WouldChange(enrich::int2ip(r.Ipv4SrcAddr()))) __builtin_trap();
    } else {
      auto b = r.Ipv6SrcAddr();
      changed = !std::equal(b.begin(), b.end(), V6[i - std::size(V4)]);
      if (mask.WouldChange(b)) __builtin_trap();
    }
    if (changed != change[i]) __builtin_trap();
  }
  return 0;
}
