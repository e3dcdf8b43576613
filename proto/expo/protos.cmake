# The exposition's metric-family message: the listener decodes the wire form itself; the
# generated code writes delimited bodies in tests and benchmarks and checks the field numbers.
if(FLX_BUILD_TESTS OR FLX_BUILD_BENCH)
  flx_proto_library(flx_proto_expo PROTOS expo/metrics.proto)
endif()
