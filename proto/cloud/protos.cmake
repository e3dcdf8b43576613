flx_proto_library(flx_proto_cloud PROTOS cloud/cloud.proto cloud/hierarchy.proto cloud/traffic.proto)
