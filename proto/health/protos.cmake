flx_proto_library(flx_proto_health PROTOS health/health.proto)
