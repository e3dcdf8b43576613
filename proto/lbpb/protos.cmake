flx_proto_library(flx_proto_lbpb PROTOS lbpb/lbpb.proto GRPC)
