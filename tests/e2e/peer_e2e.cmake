# Real exporters (softflowd, pmacctd's nfprobe and sfprobe) through the real flxclient binary to
# the stand-in's flow server, compared with tshark's and nfdump's decodes of the same datagrams.
if(TARGET flx_standin AND TARGET flx_client)
  flx_test(peer_e2e_test SOURCES peer_e2e_test.cpp
           DEPS flx_test_support nlohmann_json::nlohmann_json LABELS peer TIMEOUT 180)
  add_dependencies(peer_e2e_test flxclient flx_standin)
  target_compile_definitions(peer_e2e_test PRIVATE
                             FLX_CLIENT_BIN="$<TARGET_FILE:flxclient>"
                             FLX_STANDIN_BIN="$<TARGET_FILE:flx_standin>")
endif()
