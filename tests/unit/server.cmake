# Unit tests of the server's pure parts that are not the responder: what a
# worker remembers per source address and the per-source rate limit.
if(TARGET natwick_server_sources)
  natwick_test(NAME server_sources_test LABEL unit
               SOURCES unit/server_sources_test.cpp LIBS natwick_server_sources)
endif()
