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

  foreach(suite server_rate_limit_test server_operation_test server_service_test
                server_delayed_test server_stun_test server_stun_report_test)
    natwick_test(NAME ${suite} LABEL integration
                 SOURCES integration/${suite}.cpp integration/server_harness.cpp
                 LIBS natwick_test_process)
    target_compile_definitions(${suite} PRIVATE NATWICK_SERVER_PATH="$<TARGET_FILE:natwick-server>")
    add_dependencies(${suite} natwick-server)
  endforeach()
  target_compile_definitions(server_operation_test PRIVATE NATWICK_TEST_VERSION="${PROJECT_VERSION}")
  # NatLifetime_Run against the real server while others try to take its
  # delayed answers.
  target_sources(server_delayed_test PRIVATE integration/server_lifetime_test.cpp)
  target_link_libraries(server_delayed_test PRIVATE natwick_report_objects natwick_stun_codec
                        Threads::Threads)
  # The report and the lifetime over STUN against the server's STUN answers.
  target_link_libraries(server_stun_report_test PRIVATE natwick_report_objects natwick_stun_codec)
  # The metrics file is also checked by Prometheus' own linter when it is at
  # hand (Debian's prometheus package ships it).
  find_program(NATWICK_PROMTOOL promtool)
  if(NATWICK_PROMTOOL)
    target_compile_definitions(server_operation_test PRIVATE NATWICK_PROMTOOL="${NATWICK_PROMTOOL}")
    target_compile_definitions(server_service_test PRIVATE NATWICK_PROMTOOL="${NATWICK_PROMTOOL}")
  endif()
  # /metrics over HTTP is scraped by a real client (scripts/install-deps test
  # installs curl).
  find_program(NATWICK_CURL curl)
  if(NATWICK_CURL)
    target_compile_definitions(server_service_test PRIVATE NATWICK_CURL="${NATWICK_CURL}")
  endif()
endif()
