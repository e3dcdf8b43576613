// A tag definition from outside made a client tag (both ways the client makes them) and matched
// against records whose texts and addresses come from the input too: the first two bytes give
// the length of the flow text, the rest is the encoded FlowTag. The text rules of the criteria
// run on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_tagging_common.h"
#include "tagging/text_case.h"
#include "tagging/wire.h"

using namespace flx::tagging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InstallMapping();
  if (size < 2) return 0;
  const size_t n = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), n);
  const std::string_view tagBytes(reinterpret_cast<const char*>(data + 2 + n), size - 2 - n);

  // The prefix test walks both texts in step; it must agree with lowering them whole.
  const std::string_view other = tagBytes.substr(0, n / 2);
  static std::string lowered, prefix, twice;
  lowered.clear(), prefix.clear(), twice.clear();
  AppendLower(text, lowered);
  AppendLower(other, prefix);
  if (HasPrefixLower(text, other) != lowered.starts_with(prefix)) std::abort();
  if (!HasPrefixLower(text, text) || !EqualFold(text, text)) std::abort();
  AppendLower(lowered, twice);
  if (twice != lowered) std::abort();
  (void)EqualFold(text, tagBytes.substr(0, n));

  auto t = UnmarshalFlowTag(tagBytes);
  if (!t.ok()) return 0;
  const std::vector<flx::record::Record> flows = {fuzz::MakeFlow(text, uint32_t(n) * 2654435761u),
                                                  fuzz::MakeFlow(lowered, 1)};
  ClientFlowTag a = NewClientFlowTag(*t);
  fuzz::MatchAll(a, flows);
  ClientFlowTag b = NewClientFlowTagForLocalCache(*t);
  fuzz::MatchAll(b, flows);
  // The same text twice: the second answer comes from the result cache and must agree.
  const bool first = a.MatchesBGPASPath(text);
  if (a.MatchesBGPASPath(text) != first) std::abort();
  if (a.MatchesBGPCommunity(text) != a.MatchesBGPCommunityNoCache(text)) std::abort();
  // Clearing every flag leaves a tag that matches everything.
  FlowTag cleared = *t;
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) SetFlexSlotFlag(cleared, s, false);
  for (auto f :
       {&FlowTag::set_hastcpflags, &FlowTag::set_hasprotocols,
        &FlowTag::set_hasinterfacenameregexes, &FlowTag::set_hasports, &FlowTag::set_hasasns,
        &FlowTag::set_hasvlans, &FlowTag::set_haslasthopasnames, &FlowTag::set_hasnexthopasnames,
        &FlowTag::set_hasnexthopasns, &FlowTag::set_hasmacs, &FlowTag::set_hascountries,
        &FlowTag::set_hasnexthopv4s, &FlowTag::set_hasnexthopv6s, &FlowTag::set_hasbgpaspaths,
        &FlowTag::set_hasbgpcommunity}) {
    (cleared.*f)(false);
  }
  ClientFlowTag c = NewClientFlowTag(cleared);
  for (const auto& f : flows) {
    if (!c.MatchesFlowSource(f) || !c.MatchesFlowDestination(f)) std::abort();
  }
  return 0;
}
