# Included by ctest for one GoogleTest binary of a cross-build: lists its
# cases under the emulator and adds each as a ctest test of its own, run as
# "<emulator> <binary> --gtest_filter=<case>". Set before the include:
# NATWICK_GTEST_EXECUTABLE, NATWICK_GTEST_EMULATOR, NATWICK_GTEST_LABEL.
get_filename_component(natwick_gtest_binary ${NATWICK_GTEST_EXECUTABLE} NAME_WE)
execute_process(COMMAND ${NATWICK_GTEST_EMULATOR} ${NATWICK_GTEST_EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE natwick_gtest_listing
                RESULT_VARIABLE natwick_gtest_status
                TIMEOUT 120)
if(NOT natwick_gtest_status EQUAL 0)
  # In place of the cases, a test that always fails (its pass pattern never
  # appears) and shows what the listing printed.
  add_test(${natwick_gtest_binary}.list_tests ${NATWICK_GTEST_EMULATOR}
           ${NATWICK_GTEST_EXECUTABLE} --gtest_list_tests)
  set_tests_properties(${natwick_gtest_binary}.list_tests PROPERTIES
                       LABELS ${NATWICK_GTEST_LABEL}
                       PASS_REGULAR_EXPRESSION "^the cases could not be listed when ctest started$")
  return()
endif()

string(REPLACE "\r" "" natwick_gtest_listing "${natwick_gtest_listing}")
string(REPLACE ";" "" natwick_gtest_listing "${natwick_gtest_listing}")
string(REPLACE "\n" ";" natwick_gtest_lines "${natwick_gtest_listing}")
set(natwick_gtest_suite "")
foreach(line IN LISTS natwick_gtest_lines)
  # "Suite." (with "  # TypeParam = ..." for typed suites), then "  Case"
  # lines (with "  # GetParam() = ..." for parameterised ones).
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(natwick_gtest_suite ${CMAKE_MATCH_1})
  elseif(natwick_gtest_suite AND line MATCHES "^  ([^ #]+)( +#.*)?$")
    set(natwick_gtest_case ${natwick_gtest_suite}.${CMAKE_MATCH_1})
    add_test(${natwick_gtest_case} ${NATWICK_GTEST_EMULATOR} ${NATWICK_GTEST_EXECUTABLE}
             --gtest_filter=${natwick_gtest_case})
    set_tests_properties(${natwick_gtest_case} PROPERTIES LABELS ${NATWICK_GTEST_LABEL})
  endif()
endforeach()
