// The XML body of every request.
#pragma once

#include <cstdint>

// Writes the body for devSerial, followed by a NUL, at output (at most
// NAT_MSG_MAX_BODY bytes and the NUL) and its length without the NUL in
// bodyLength. Gives 1, or 0 with the outputs untouched.
int32_t BuildNatReq(int32_t* bodyLength, const char* devSerial, char* output);
// The same through the pugixml document for every serial text, the empty one
// included: the path that BuildNatReq takes for any other serial, with the
// same results and lines.
int32_t BuildNatReqDocument(int32_t* bodyLength, const char* devSerial, char* output);
