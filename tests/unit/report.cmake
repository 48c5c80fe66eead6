# Unit tests of the report library: its conclusions as a table, its public
# header as C99, and what libnatwick_report exports.
natwick_test(NAME report_classify_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_classify_test.cpp
             LIBS natwick_report_objects)

add_library(report_header_c99 OBJECT ${CMAKE_CURRENT_LIST_DIR}/report_header_c99.c)
target_include_directories(report_header_c99 PRIVATE ${NATWICK_PUBLIC_INCLUDE_DIR})
set_target_properties(report_header_c99 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
if(NOT MSVC)
  target_compile_options(report_header_c99 PRIVATE -Wall -Wextra -Werror -pedantic)
endif()

if(NOT WIN32 AND BUILD_SHARED_LIBS AND NOT NATWICK_SANITIZE)
  add_test(NAME natwick_report_exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:natwick_report> -DNM=${CMAKE_NM}
                   -DCOMPILER=${CMAKE_CXX_COMPILER_ID} -DEXPORTS=natwick_report
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
  set_tests_properties(natwick_report_exports PROPERTIES LABELS unit)
endif()

natwick_test(NAME report_loss_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_loss_test.cpp
             LIBS natwick_report_objects)

natwick_test(NAME report_lifetime_ladder_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_lifetime_ladder_test.cpp
             LIBS natwick_report_objects)

natwick_test(NAME report_port_allocation_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_port_allocation_test.cpp
             LIBS natwick_report_objects)

natwick_test(NAME report_stun_answer_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_stun_answer_test.cpp
             LIBS natwick_report_objects)

natwick_test(NAME report_wire_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_wire_test.cpp
             LIBS natwick_report_objects)

# The receive pass over sockets on which a datagram always waits: the fake
# runtime's wait and receive armed to say so.
natwick_test(NAME report_receive_pass_test LABEL unit RUNTIME fake
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_receive_pass_test.cpp
             LIBS natwick_report_objects)
