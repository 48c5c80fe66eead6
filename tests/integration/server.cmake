# The detection server: its responder on single datagrams (no sockets), its
# socket layer on loopback, and the real natwick-server binary on loopback.
if(TARGET natwick-server)
  natwick_test(NAME server_responder_test LABEL unit
               SOURCES integration/server_responder_test.cpp integration/server_harness.cpp
               LIBS natwick_responder natwick_test_process)
  target_compile_definitions(server_responder_test PRIVATE
                             NATWICK_SERVER_PATH="$<TARGET_FILE:natwick-server>")

  natwick_test(NAME server_net_test LABEL integration
               SOURCES integration/server_net_test.cpp LIBS natwick_server_net)

  natwick_test(NAME server_process_test LABEL integration
               SOURCES integration/server_process_test.cpp integration/server_harness.cpp
               LIBS natwick_test_process)
  target_compile_definitions(server_process_test PRIVATE
                             NATWICK_SERVER_PATH="$<TARGET_FILE:natwick-server>"
                             NATWICK_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(server_process_test natwick-server)
endif()
