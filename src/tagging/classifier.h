// The network classifier as tagging sees it: what it says of one record, one batch's classifier
// and what gives it. The service client only carries the classifier; the batch path writes its
// answers into the records (server_tags.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "record/flx.h"

namespace flx::tagging {

// What the network classifier says of one record. The texts are the classifier's or the
// record's own: they stay valid while the batch's classifier lives and the record is not
// changed (the application copies them before it writes the record).
struct ClassifierValues {
  uint32_t srcType = 0, dstType = 0, hostDirection = 0;
  std::string_view application, srcCloud, dstCloud, srcCloudService, dstCloudService,
      trafficProfile;
};
// One batch's classifier: (record, "SERVICE_NAME" id, "Application Name" id, the record's STR02
// text, its STR03 text). Called from several tasks at once.
using ClassifyFunc = std::function<ClassifierValues(const record::FLX&, uint32_t, uint32_t,
                                                    std::string_view, std::string_view)>;
// Gives the classifier of one batch (the classifier's tables as they are when it is called, so
// that its lock is taken once a batch, not once a record); empty: no classifier.
using ClasserFunc = std::function<ClassifyFunc()>;

}  // namespace flx::tagging
