flx_proto_library(flx_proto_poll PROTOS poll/poll.proto)
