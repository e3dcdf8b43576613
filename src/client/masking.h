// Address masking (-mask_file) is not built yet. Until it is, a client given a mask file refuses
// to start with this reason rather than send the addresses it was asked to hide, and so does a
// proxy, whose children would each refuse it at every start.
#pragma once

namespace flx::client {

inline constexpr const char* MASKING_NOT_BUILT =
    "address masking is not built: -mask_file cannot be honoured, refusing to send unmasked "
    "addresses";

}  // namespace flx::client
