# The natwick client run as a user runs it: against the real natwick-server
# and a scripted responder on loopback. POSIX only (processes, pseudo-terminals).
if(NOT WIN32 AND TARGET natwick-cli AND TARGET natwick-server)
  set(cli_test_definitions
    NATWICK_CLI_BINARY="$<TARGET_FILE:natwick-cli>"
    NATWICK_SERVER_BINARY="$<TARGET_FILE:natwick-server>"
    NATWICK_PROJECT_VERSION="${PROJECT_VERSION}")

  natwick_test(NAME cli_test LABEL integration RUNTIME real
    SOURCES integration/cli_test.cpp
            integration/cli_process.cpp
            integration/cli_json.cpp
            integration/scripted_responder.cpp)
  target_compile_definitions(cli_test PRIVATE ${cli_test_definitions})
  add_dependencies(cli_test natwick-cli natwick-server)

  # The demo script uses the server's default ports 3478 and 3479, so its
  # cases hold a lock that keeps them from running side by side.
  add_executable(cli_demo_test integration/cli_demo_test.cpp integration/cli_process.cpp)
  target_include_directories(cli_demo_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(cli_demo_test PRIVATE ${cli_test_definitions}
    NATWICK_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo"
    NATWICK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(cli_demo_test PRIVATE GTest::gtest_main)
  add_dependencies(cli_demo_test natwick-cli natwick-server)
  gtest_discover_tests(cli_demo_test
    PROPERTIES LABELS integration RESOURCE_LOCK natwick_default_ports
    DISCOVERY_TIMEOUT 60)
endif()

# On Windows: natwick.exe starts with natwick.dll and osal.dll beside it and
# answers --version (its detections need the server, which is Linux-only).
if(WIN32 AND TARGET natwick-cli)
  add_test(NAME cli_version COMMAND natwick-cli --version)
  set_tests_properties(cli_version PROPERTIES LABELS integration
    PASS_REGULAR_EXPRESSION "${PROJECT_VERSION}")
endif()
