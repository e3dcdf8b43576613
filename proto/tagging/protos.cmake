# The tagging service's messages: the flow tag and everything that passes over the connection.
flx_proto_library(flx_proto_tagging PROTOS tagging/flow_tag.proto tagging/tagging.proto)
# Tag definitions as users write them (criteria, upserts, removals, bulk messages) and lookup
# records: the tag criteria library, which the agent does not link.
flx_proto_library(flx_proto_tagging_criteria PROTOS tagging/tag_criteria.proto tagging/tag_lookup.proto)
