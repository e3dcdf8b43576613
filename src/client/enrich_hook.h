// The address masker and the reverse-DNS tagger as the client builds them. Both live in the
// enrich module on top of the client; the entry hands the client an EnrichService through
// ClientEnv. A client without one refuses -mask_file (it must not post the addresses it was
// asked to hide) and ignores -dns with a warning.
#pragma once

#include <memory>

#include "client/interfaces.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

class EnrichService {
 public:
  virtual ~EnrichService() = default;
  // Loads -mask_file; an error fails the client's construction.
  virtual runtime::Result<std::unique_ptr<Masker>> NewMasker(const ClientSettings& s,
                                                             runtime::Logger& log) = 0;
  // Starts the tagger of -dns; `masker` (may be null) is consulted so that no address it would
  // change is looked up or posted. An error fails the client's construction.
  virtual runtime::Result<std::unique_ptr<Tagger>> NewTagger(const Client& c,
                                                             const ClientSettings& s,
                                                             const Masker* masker,
                                                             runtime::Logger& log) = 0;
};

}  // namespace flx::client
