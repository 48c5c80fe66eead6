# Unit tests of the server's pure parts that are not the responder: what a
# worker remembers per source address and the per-source rate limit.
if(TARGET natwick_server_client_state)
  natwick_test(NAME server_client_state_test LABEL unit
               SOURCES unit/server_client_state_test.cpp LIBS natwick_server_client_state)
endif()
# What a worker owes for delayed mapping requests, and the tokens that a
# source shows to be owed one.
if(TARGET natwick_server_delayed)
  natwick_test(NAME server_pending_answers_test LABEL unit
               SOURCES unit/server_pending_answers_test.cpp LIBS natwick_server_delayed)
  natwick_test(NAME server_address_token_test LABEL unit
               SOURCES unit/server_address_token_test.cpp
               LIBS natwick_server_delayed natwick_sockets)
endif()
# natwick's protocol step in front of the worker: its rulings and answers.
if(TARGET natwick_server_steps)
  natwick_test(NAME server_natwick_step_test LABEL unit
               SOURCES unit/server_natwick_step_test.cpp
               LIBS natwick_server_steps natwick_responder natwick_server_delayed
                    natwick_stun_responder natwick_stun_codec)
endif()
# The server's STUN responder, and the choice of a step per datagram.
if(TARGET natwick_stun_responder)
  natwick_test(NAME server_stun_responder_test LABEL unit
               SOURCES unit/server_stun_responder_test.cpp
               LIBS natwick_stun_responder natwick_responder natwick_stun_codec)
  natwick_test(NAME server_protocol_steps_test LABEL unit
               SOURCES unit/server_protocol_steps_test.cpp
               LIBS natwick_server_steps natwick_responder natwick_server_delayed
                    natwick_stun_responder natwick_stun_codec)
endif()
# The answers' batched digests.
if(TARGET natwick_responder)
  natwick_test(NAME server_md5_lanes_test LABEL unit
               SOURCES unit/server_md5_lanes_test.cpp LIBS natwick_responder)
endif()
