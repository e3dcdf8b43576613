# The tagging service's messages: the flow tag and everything that passes over the connection.
flx_proto_library(flx_proto_tagging PROTOS tagging/flow_tag.proto tagging/tagging.proto)
