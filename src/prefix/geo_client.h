// The geo table behind the client's GeoTrees interface. Header only, so that the prefix module
// does not depend on the client's headers; included where the client is assembled.
#pragma once

#include <memory>

#include "client/interfaces.h"
#include "prefix/geo.h"

namespace flx::prefix {

class ClientGeoTrees : public client::GeoTrees {
 public:
  explicit ClientGeoTrees(std::shared_ptr<prefix::GeoTrees> g) : g_(std::move(g)) {}

  runtime::Result<client::NodeGeo> SearchBestFromHostGeo(record::Bytes addr) const override {
    auto r = g_->SearchBestFromHostGeo(addr);
    if (!r.ok()) return r.error();
    return client::NodeGeo{r->country, r->region, r->city};
  }
  const std::shared_ptr<prefix::GeoTrees>& trees() const { return g_; }

 private:
  std::shared_ptr<prefix::GeoTrees> g_;
};

}  // namespace flx::prefix
