# Included by ctest for one GoogleTest binary of a cross-build: lists its
# cases under the emulator and adds each as a ctest test of its own, run as
# "<emulator> <binary> --gtest_filter=<case>". Set before the include:
# NATWICK_GTEST_EXECUTABLE, NATWICK_GTEST_EMULATOR, NATWICK_GTEST_LABEL.
get_filename_component(natwick_gtest_binary ${NATWICK_GTEST_EXECUTABLE} NAME_WE)
# A listing under the emulator now and then takes far longer than its usual
# second (the emulator starting up beside a busy machine): up to three tries.
foreach(natwick_gtest_attempt RANGE 1 3)
  execute_process(COMMAND ${NATWICK_GTEST_EMULATOR} ${NATWICK_GTEST_EXECUTABLE} --gtest_list_tests
                  OUTPUT_VARIABLE natwick_gtest_listing
                  RESULT_VARIABLE natwick_gtest_status
                  TIMEOUT 120)
  if(natwick_gtest_status EQUAL 0)
    break()
  endif()
endforeach()
if(NOT natwick_gtest_status EQUAL 0)
  # In place of the cases, one test that runs them all in one process: it
  # passes only when every case passes, and a run's retry can rescue it.
  add_test(${natwick_gtest_binary}.all_cases ${NATWICK_GTEST_EMULATOR} ${NATWICK_GTEST_EXECUTABLE})
  set_tests_properties(${natwick_gtest_binary}.all_cases PROPERTIES
                       LABELS ${NATWICK_GTEST_LABEL} TIMEOUT 1800)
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
