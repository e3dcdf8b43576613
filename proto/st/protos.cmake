# The devices' telemetry subscription and login check (dial-in streaming telemetry), with gRPC.
flx_proto_library(flx_proto_st PROTOS st/telemetry.proto st/authentication.proto GRPC)
