# The RFC 3489 decision as a table of cases: no sockets, no clock.
natwick_test(NAME decision_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/decision_test.cpp)

