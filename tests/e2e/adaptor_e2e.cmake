# The HTTP (mvflow) and syslog inputs through the real binary: posts and logger(1) lines to a
# flxclient on loopback, records checked at the stand-in's flow server.
if(TARGET flx_standin AND TARGET flx_client AND TARGET flxclient)
  add_library(flx_adaptor_e2e_harness STATIC adaptor_e2e_harness.cpp)
  target_link_libraries(flx_adaptor_e2e_harness PUBLIC GTest::gtest nlohmann_json::nlohmann_json
                        flx_test_support)
  target_compile_definitions(flx_adaptor_e2e_harness PRIVATE
                             FLX_CLIENT_BIN="$<TARGET_FILE:flxclient>"
                             FLX_STANDIN_BIN="$<TARGET_FILE:flx_standin>")

  flx_test(adaptor_e2e_test SOURCES adaptor_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_record PkgConfig::HTTPLIB LABELS e2e TIMEOUT 180)
  add_dependencies(adaptor_e2e_test flxclient flx_standin)

endif()

# The client pipeline black box: idle posts, discarded-flows messages, a stuck flow server and a
# stop under load.
if(TARGET flx_standin AND TARGET flx_flowgen AND TARGET flxclient)
  flx_test(pipeline_e2e_test SOURCES pipeline_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_flowgen_lib flx_control LABELS e2e TIMEOUT 300)
  target_compile_definitions(pipeline_e2e_test PRIVATE
                             FLX_FLOWGEN_BIN="$<TARGET_FILE:flx_flowgen>")
  add_dependencies(pipeline_e2e_test flxclient flx_standin flx_flowgen)
endif()

# The client's own behaviour through the real binary: build values, hostile datagrams and the
# drop counters.
if(TARGET flx_adaptor_e2e_harness AND TARGET flx_flowgen_lib)
  flx_test(client_e2e_test SOURCES client_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_test_support flx_flowgen_lib PkgConfig::HTTPLIB
           LABELS e2e TIMEOUT 180)
  add_dependencies(client_e2e_test flxclient flx_standin)
endif()

# The transmit path through the real binary: failing, refusing, missing and TLS flow servers.
if(TARGET flx_standin AND TARGET flx_client AND TARGET flxclient AND TARGET flx_flowgen)
  flx_test(transmit_e2e_test SOURCES transmit_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_record LABELS e2e TIMEOUT 300)
  add_dependencies(transmit_e2e_test flxclient flx_standin flx_flowgen)
  target_compile_definitions(transmit_e2e_test PRIVATE FLX_FLOWGEN_BIN="$<TARGET_FILE:flx_flowgen>")
  # The same source with only the test against openssl s_server.
  flx_test(transmit_peer_test SOURCES transmit_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_record LABELS peer TIMEOUT 300)
  add_dependencies(transmit_peer_test flxclient flx_standin flx_flowgen)
  target_compile_definitions(transmit_peer_test PRIVATE FLX_TRANSMIT_PEER_TESTS=1
                             FLX_FLOWGEN_BIN="$<TARGET_FILE:flx_flowgen>")
endif()

# Metric expositions through the real binary, against a real node exporter and the independent
# text parser and protobuf runtime of Python.
if(TARGET flx_adaptor_e2e_harness)
  flx_test(expo_e2e_test SOURCES expo_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_test_support PkgConfig::HTTPLIB LABELS peer
           TIMEOUT 180)
  add_dependencies(expo_e2e_test flxclient flx_standin)
endif()

# Active measurements: a proxy's throughput-test server and a client testing against it.
if(TARGET flx_adaptor_e2e_harness AND TARGET flx_active)
  flx_test(active_e2e_test SOURCES active_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness PkgConfig::HTTPLIB LABELS e2e TIMEOUT 180)
  target_compile_definitions(active_e2e_test PRIVATE FLX_CLIENT_BIN="$<TARGET_FILE:flxclient>")
  add_dependencies(active_e2e_test flxclient flx_standin)
  # Posted test results: a client in the http mode with a geo stand-in beside it.
  flx_test(results_e2e_test SOURCES results_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness PkgConfig::HTTPLIB LABELS e2e TIMEOUT 120)
  target_include_directories(results_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(results_e2e_test PRIVATE FLX_CLIENT_BIN="$<TARGET_FILE:flxclient>")
  add_dependencies(results_e2e_test flxclient flx_standin)
endif()

# The in-house role end to end: the harness against PostgreSQL through the SQL relay, with the
# tagging stand-in, the DNS-tag peers, the Kafka mock cluster and snmpd.
if(TARGET flx_adaptor_e2e_harness AND TARGET flx_flowgen_lib AND TARGET flx_inhouse_harness
   AND TARGET flx_relay_db_support AND TARGET flx_snmpd_fixture AND TARGET flx_kafka_test_support)
  flx_test(inhouse_e2e_test SOURCES inhouse_e2e_test.cpp
           DEPS flx_adaptor_e2e_harness flx_flowgen_lib flx_relay_db_support flx_enrich_bgp
                flx_enrich_dnstag flx_kafka_test_support flx_snmpd_fixture flx_unify flx_api
                flx_record PkgConfig::HTTPLIB
           LABELS e2e TIMEOUT 300)
  target_compile_definitions(inhouse_e2e_test PRIVATE
                             FLX_INHOUSE_HARNESS_BIN="$<TARGET_FILE:flx_inhouse_harness>")
  target_include_directories(inhouse_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/enrich
                             ${PROJECT_SOURCE_DIR}/tests/kafka ${PROJECT_SOURCE_DIR}/tests/tagging
                             ${PROJECT_SOURCE_DIR}/tests/unify)
  add_dependencies(inhouse_e2e_test flx_inhouse_harness flx_standin)
endif()
