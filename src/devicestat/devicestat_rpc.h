// The gRPC side of a DeviceStat: its connection and the two service clients on it. Only the code
// that makes calls includes this (it pulls in the generated service headers).
#pragma once

#include <memory>

#include "devicestat/devicestat.grpc.pb.h"
#include "devicestat/devicestat.h"
#include "lbpb/lbpb.grpc.pb.h"

namespace flx::devicestat {

struct DeviceStat::Rpc {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::devicestat::DeviceStat::Stub> client;
  std::unique_ptr<lbpb::LoadBalancer::Stub> lb;
};

}  // namespace flx::devicestat
