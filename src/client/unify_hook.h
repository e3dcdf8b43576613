// The per-minute flow unifier as the packer builds it (in-house role). It lives in the unify
// module on top of the client; whoever builds the packer hands it a UnifyService through
// PackerSettings::unify. A packer without one runs without a unifier ("Turning off unify
// system"), as it does in the agent role or with -max_big below 1.
#pragma once

#include <cstdint>
#include <memory>

#include "client/interfaces.h"
#include "flow/columns.h"
#include "runtime/logger.h"

namespace flx::client {

class UnifyService {
 public:
  virtual ~UnifyService() = default;
  // One window that keeps at most maxFlowsToKeep flow keys and writes them through writeFlows.
  // The column sets decide how custom columns merge (either may be null).
  virtual std::unique_ptr<FlowUnifier> NewUnify(
      int64_t maxFlowsToKeep, std::shared_ptr<const flow::CustomColumn> customColumns,
      std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns, runtime::Logger& log,
      WriteFlowsFunc writeFlows) = 0;
};

}  // namespace flx::client
