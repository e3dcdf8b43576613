# The tagging service's messages: the flow tag, everything that passes over the connection, and
# the functional-test messages on Kafka.
flx_proto_library(flx_proto_tagging PROTOS tagging/flow_tag.proto tagging/tagging.proto
                  tagging/functest.proto)
# Tag definitions as users write them (criteria, upserts, removals, bulk messages) and lookup
# records: the tag criteria library, which the agent does not link.
flx_proto_library(flx_proto_tagging_criteria PROTOS tagging/tag_criteria.proto tagging/tag_lookup.proto)
