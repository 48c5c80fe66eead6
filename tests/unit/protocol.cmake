# Unit tests of the message protocol: MD5, framing and the two XML bodies.
# Pure byte-in, byte-out code: the real runtime serves for byte order and for
# the debug output, which the tests capture through the debug sink.
set(PROTOCOL_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/unit/protocol)

natwick_test(NAME protocol_md5_test LABEL unit RUNTIME real
             SOURCES ${PROTOCOL_TEST_DIR}/md5_test.cpp)
natwick_test(NAME protocol_framing_test LABEL unit RUNTIME real
             SOURCES ${PROTOCOL_TEST_DIR}/framing_test.cpp)
natwick_test(NAME protocol_request_body_test LABEL unit RUNTIME real
             SOURCES ${PROTOCOL_TEST_DIR}/request_body_test.cpp)
natwick_test(NAME protocol_response_body_test LABEL unit RUNTIME real
             SOURCES ${PROTOCOL_TEST_DIR}/response_body_test.cpp)
# The fast paths against the pugixml and MD5 paths they stand in for.
natwick_test(NAME protocol_fast_path_test LABEL unit RUNTIME real
             SOURCES ${PROTOCOL_TEST_DIR}/fast_path_test.cpp)
# The STUN codec: RFC 5769's vectors, the CRC-32, and golden bytes of what it frames.
natwick_test(NAME protocol_stun_message_test LABEL unit RUNTIME real
             SOURCES ${PROTOCOL_TEST_DIR}/stun_message_test.cpp LIBS natwick_stun_codec)
# The tests' own builder of datagrams (support/wire_datagram) against golden
# bytes of the wire format.
natwick_test(NAME wire_datagram_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_datagram_test.cpp)
