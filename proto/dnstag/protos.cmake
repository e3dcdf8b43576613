# The DNS-tag finder and service that the in-house client asks for DNS service tags.
flx_proto_library(flx_proto_dnstag PROTOS dnstag/dnstag.proto GRPC)
