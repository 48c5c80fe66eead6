# The natwick client run as a user runs it: against the real natwick-server
# and a scripted responder on loopback. POSIX only (processes, pseudo-terminals).
if(NOT WIN32 AND TARGET natwick-cli AND TARGET natwick-server)
  # Host names for loopback addresses come from a hosts file of the test's
  # own, through Debian's libnss-wrapper preloaded into the client: the
  # machine's resolver files stay untouched and no DNS server is asked.
  # Without it the tests of host names report themselves skipped.
  find_library(NATWICK_NSS_WRAPPER_LIBRARY NAMES nss_wrapper)
  set(nss_wrapper_library "${NATWICK_NSS_WRAPPER_LIBRARY}")
  if(NOT NATWICK_NSS_WRAPPER_LIBRARY)
    message(STATUS "natwick: the CLI's tests of host names skip: no libnss_wrapper.so "
                   "(Debian's libnss-wrapper; scripts/install-deps test installs it)")
    set(nss_wrapper_library "")
  endif()
  set(cli_test_definitions
    NATWICK_CLI_BINARY="$<TARGET_FILE:natwick-cli>"
    NATWICK_SERVER_BINARY="$<TARGET_FILE:natwick-server>"
    NATWICK_PROJECT_VERSION="${PROJECT_VERSION}"
    NATWICK_NSS_WRAPPER_LIBRARY="${nss_wrapper_library}")
  if(NATWICK_SANITIZE)
    list(APPEND cli_test_definitions NATWICK_SANITIZED_BUILD)
  endif()

  # natwick_cli_test(NAME [SOURCES...]): integration/NAME.cpp, the client's
  # cases of one feature, as a program of its own, with the extra sources.
  function(natwick_cli_test name)
    natwick_test(NAME ${name} LABEL integration RUNTIME real
      SOURCES integration/${name}.cpp
              integration/cli_process.cpp
              integration/cli_json.cpp
              integration/scripted_responder.cpp
              ${ARGN}
      LIBS natwick_test_process)
    target_compile_definitions(${name} PRIVATE ${cli_test_definitions})
    add_dependencies(${name} natwick-cli natwick-server)
  endfunction()

  # A detection's result as text and JSON; its failures; no answer at all and
  # the probe after it; Ctrl-C; servers by name; output that cannot be
  # written; the command line.
  foreach(feature detection failure no_server interrupt server_names output_error)
    natwick_cli_test(cli_${feature}_test integration/cli_detection_support.cpp)
  endforeach()
  natwick_cli_test(cli_usage_test)
  # natwick --report and natwick --lifetime.
  natwick_cli_test(cli_report_test)
  natwick_cli_test(cli_lifetime_test)
  # natwick --stun against natwick-server's STUN and a responder of its own.
  natwick_cli_test(cli_stun_test)

  # The demo script uses the server's default ports 3478 and 3479, so its
  # cases hold a lock that keeps them from running side by side.
  add_executable(cli_demo_test integration/cli_demo_test.cpp integration/cli_process.cpp)
  target_include_directories(cli_demo_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(cli_demo_test PRIVATE ${cli_test_definitions}
    NATWICK_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo"
    NATWICK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(cli_demo_test PRIVATE natwick_test_process test_platform
                      natwick_sockets osal GTest::gtest_main)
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
