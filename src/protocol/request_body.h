// The XML body of every request.
#pragma once

#include <cstdint>

// Writes the body for devSerial, followed by a NUL, at output (at most
// NAT_MSG_MAX_BODY bytes and the NUL) and its length without the NUL in
// bodyLength. Gives 1, or 0 with the outputs untouched.
int32_t BuildNatReq(int32_t* bodyLength, const char* devSerial, char* output);
