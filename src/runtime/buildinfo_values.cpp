// The build values of this build (generated header), replacing the development values of
// runtime/buildinfo.cpp in the executables that link flx_buildinfo.
#include "runtime/buildinfo.h"
#include "runtime_buildinfo_values.h"

namespace flx::runtime {

const BuildInfo& Build() {
  static const BuildInfo info{FLX_BUILD_COMMIT, FLX_BUILD_HOST,    FLX_BUILD_DISTRIBUTION,
                              FLX_BUILD_DATE,   FLX_BUILD_VERSION, FLX_BUILD_TIME};
  return info;
}

}  // namespace flx::runtime
