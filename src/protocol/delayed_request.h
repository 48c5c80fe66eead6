// The delayed mapping request: natwick's own request beside the four of the
// detection. It is framed as a mapping request (the same body, the same
// digest trailer) with the command NAT_CMD_DELAYED_MAPPING_REQ and the delay
// in whole seconds in the header's reserved1 word (offset 12, network order):
//
//   offset +------------+--------------------------------------------------+
//       12 | reserved1  | delay in seconds, 1 .. the server's --max-delay  |
//       16 | command    | 00 00 08 20                                      |
//          +------------+--------------------------------------------------+
//
// A server that measures lifetimes answers it once, after the delay, exactly
// as it answers a mapping request (from the socket that received it, to the
// address and port it came from, echoing its sequence); one that knows only
// the four commands drops it. The digest covers the body alone, so writing
// the delay after framing leaves the trailer valid.
#pragma once

#include <atomic>
#include <cstdint>

// Frames a delayed mapping request with the next value of counter as its
// sequence into request (NAT_MSG_BUFFER_SIZE bytes) and its length into
// requestLength. Gives the sequence word written.
uint32_t PackDelayedMappingReq(uint32_t delaySeconds, std::atomic<uint16_t>* counter,
                               uint8_t* request, int32_t* requestLength);
