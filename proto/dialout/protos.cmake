# The two device formats of dial-out telemetry. The receivers (src/telemetry/st) decode the wire
# form themselves; the generated code writes device messages in tests and benchmarks and checks
# the field numbers the decoders use.
if(FLX_BUILD_TESTS OR FLX_BUILD_BENCH)
  flx_proto_library(flx_proto_dialout PROTOS dialout/junos_telemetry.proto
                    dialout/xr_telemetry.proto)
endif()
