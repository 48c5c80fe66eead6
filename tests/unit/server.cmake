# Unit tests of the server's pure parts that are not the responder: what a
# worker remembers per source address and the per-source rate limit.
if(TARGET natwick_server_sources)
  natwick_test(NAME server_sources_test LABEL unit
               SOURCES unit/server_sources_test.cpp LIBS natwick_server_sources)
endif()
# What a worker owes for delayed mapping requests.
if(TARGET natwick_server_delayed)
  natwick_test(NAME server_pending_answers_test LABEL unit
               SOURCES unit/server_pending_answers_test.cpp LIBS natwick_server_delayed)
endif()
