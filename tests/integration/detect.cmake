# Integration tests of the detection and the exchange: real UDP on loopback
# against a scripted responder (127.0.0.1 and 127.0.0.2, two ports each), and
# the detection's paths on the fake runtime's scripted network and clock.
# Over real UDP an unanswered test costs five seconds by design, so the cases
# there are few and small; ctest -j runs them side by side.
# The responder reaches the system's sockets through test_platform, so these
# binaries are the same on every platform.
find_package(Threads REQUIRED)

set(DETECT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DETECT_RESPONDER ${DETECT_TEST_DIR}/scripted_responder.cpp)

# The responder itself: where each endpoint's datagrams arrive and leave from.
natwick_test(NAME integration_scripted_responder_test LABEL integration RUNTIME real
             SOURCES ${DETECT_TEST_DIR}/scripted_responder_test.cpp ${DETECT_RESPONDER}
             LIBS Threads::Threads)
natwick_test(NAME integration_detect_test LABEL integration RUNTIME real
             SOURCES ${DETECT_TEST_DIR}/detect_test.cpp ${DETECT_RESPONDER}
             LIBS Threads::Threads)
natwick_test(NAME integration_exchange_test LABEL integration RUNTIME real
             SOURCES ${DETECT_TEST_DIR}/exchange_test.cpp ${DETECT_RESPONDER}
             LIBS Threads::Threads)
natwick_test(NAME integration_detect_fake_runtime_test LABEL integration RUNTIME fake
             SOURCES ${DETECT_TEST_DIR}/detect_fake_runtime_test.cpp ${DETECT_RESPONDER}
             LIBS Threads::Threads)

# The detection on the fake runtime's scripted network and clock: every path
# of the decision tree without a socket or a real time-out.
natwick_test(NAME integration_detect_scripted_test LABEL integration RUNTIME fake
             SOURCES ${DETECT_TEST_DIR}/detect_scripted_test.cpp)

# Detections on many threads at once; also run under ThreadSanitizer.
natwick_test(NAME integration_concurrency_test LABEL concurrency RUNTIME real
             SOURCES ${DETECT_TEST_DIR}/concurrency_test.cpp ${DETECT_RESPONDER}
             LIBS Threads::Threads)

# The report library's code against the scripted responder, a file per
# feature: the fields, lossy paths, timing, which datagrams are answers, the
# arguments, and the bounds of a report and a lifetime under a flood.
foreach(feature fields lossy_path timing answers arguments flood stun)
  natwick_test(NAME integration_report_${feature}_test LABEL integration RUNTIME real
               SOURCES ${DETECT_TEST_DIR}/report_${feature}_test.cpp ${DETECT_RESPONDER}
               LIBS natwick_report_objects Threads::Threads)
endforeach()
natwick_test(NAME integration_lifetime_test LABEL integration RUNTIME real
             SOURCES ${DETECT_TEST_DIR}/lifetime_test.cpp ${DETECT_RESPONDER}
             LIBS natwick_report_objects Threads::Threads)
natwick_test(NAME integration_report_fake_runtime_test LABEL integration RUNTIME fake
             SOURCES ${DETECT_TEST_DIR}/report_fake_runtime_test.cpp ${DETECT_RESPONDER}
             LIBS natwick_report_objects Threads::Threads)

# The cases below replace the C library's resolver or load the library with
# dlopen: Linux only.
if(WIN32)
  return()
endif()

# This executable defines getaddrinfo and freeaddrinfo, which take the place
# of the C library's for the detection code linked into it.
natwick_test(NAME integration_detect_resolver_test LABEL integration RUNTIME real
             SOURCES ${DETECT_TEST_DIR}/detect_resolver_test.cpp ${DETECT_RESPONDER}
             LIBS Threads::Threads ${CMAKE_DL_LIBS})

# The built shared library, loaded with dlopen like an application does.
if(NOT BUILD_SHARED_LIBS)
  return()
endif()
add_executable(integration_shared_library_test ${DETECT_TEST_DIR}/shared_library_test.cpp
               ${DETECT_RESPONDER} $<TARGET_OBJECTS:natwick_protocol>)
target_include_directories(integration_shared_library_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR} ${NATWICK_PUBLIC_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(integration_shared_library_test PRIVATE test_platform test_wire
                      natwick_sockets osal pugixml::pugixml GTest::gtest_main Threads::Threads
                      ${CMAKE_DL_LIBS})
target_compile_definitions(integration_shared_library_test PRIVATE
  NATWICK_LIBRARY_PATH="$<TARGET_FILE:natwick>")
add_dependencies(integration_shared_library_test natwick)
gtest_discover_tests(integration_shared_library_test PROPERTIES LABELS integration
                     DISCOVERY_TIMEOUT 60)

# The built report library beside the built libnatwick.
add_executable(integration_report_library_test ${DETECT_TEST_DIR}/report_library_test.cpp
               ${DETECT_RESPONDER} $<TARGET_OBJECTS:natwick_protocol>)
target_include_directories(integration_report_library_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR} ${NATWICK_PUBLIC_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(integration_report_library_test PRIVATE test_platform test_wire
                      natwick_sockets osal pugixml::pugixml GTest::gtest_main Threads::Threads
                      ${CMAKE_DL_LIBS})
target_compile_definitions(integration_report_library_test PRIVATE
  NATWICK_LIBRARY_PATH="$<TARGET_FILE:natwick>"
  NATWICK_REPORT_LIBRARY_PATH="$<TARGET_FILE:natwick_report>")
add_dependencies(integration_report_library_test natwick natwick_report)
gtest_discover_tests(integration_report_library_test PROPERTIES LABELS integration
                     DISCOVERY_TIMEOUT 60)
