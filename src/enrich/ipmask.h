// The address masker (agent role, -mask_file): coarsens the source and destination addresses of
// outgoing records. The mask file gives one prefix length for IPv4 and one for IPv6, then lists
// prefixes ("!" in front for an exclusion); an address whose most specific listed prefix is not
// an exclusion is cut to its family's length. It runs as the batch writer's last step, after
// every enricher, so only the posted records carry masked addresses.
//
// The trees and masks are built at load and never change: Mask needs no lock, and several batch
// writers may mask at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/interfaces.h"
#include "prefix/bool_tree.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::enrich {

class Masker final : public client::Masker {
 public:
  // Loads the mask file. Errors: the open error; "Invalid line: %s" for a header that does not
  // split into two pieces; the integer parser's error for a header piece; "Invalid mask length
  // on line %d: %s (...)" for a length outside 0-32 or 0-128; the address parser's error (with
  // its line) for an address line; a line longer than 64 KiB.
  static runtime::Result<std::unique_ptr<Masker>> NewMasker(const std::string& path,
                                                            runtime::Logger* log,
                                                            std::string logPrefix);

  void Mask(record::FLX_List batch) override;

  // Whether Mask would change this address (4 bytes, or 16): the tagger posts no such address.
  bool WouldChange(std::span<const uint8_t> addr) const;

  int V4Len() const { return v4len_; }
  int V6Len() const { return v6len_; }

 private:
  Masker() = default;
  // Whether the most specific listed prefix covering the address is one to mask.
  bool masks4(uint32_t a) const;
  bool masks6(std::span<const uint8_t> a) const;
  // The same answer for IPv4 from the runs below (what the tree says, without its walk).
  bool masks4Fast(uint32_t a) const;
  // Cuts the IPv4 space at the first and past the last address of every listed prefix: within
  // each run between two cuts the most specific covering prefix is the same one.
  void buildRuns4(const std::vector<prefix::IPv4Address>& listed);

  std::string logPrefix_;
  int v4len_ = 0, v6len_ = 0;
  uint32_t v4Mask_ = 0;
  std::array<uint8_t, 16> v6Mask_{};
  prefix::bool_tree::TreeV4 tagTreeV4_;
  prefix::bool_tree::TreeV6 tagTreeV6_;
  // IPv4 in runs of addresses with one answer: the first address of each run in order (the
  // first 0), whether the run is masked, and per value of the top 16 bits the run holding the
  // first address of that /16 (one entry more for the end), so that a lookup searches the few
  // runs of one /16. Built at load from the tree, which stays the reference.
  std::vector<uint32_t> runStart4_;
  std::vector<uint8_t> runMasked4_;
  std::vector<uint32_t> runIndex4_;
};

// ip2int and int2ip of the record fields.
uint32_t ip2int(std::span<const uint8_t> b);
std::array<uint8_t, 4> int2ip(uint32_t v);

}  // namespace flx::enrich
