// The general paths of the XML bodies: each body built or read through a
// pugixml document, whatever its text. The fast paths in request_body.cpp and
// response_body.cpp fall back to them for any text outside their own forms,
// and the tests compare the fast paths against them. Internal to the protocol
// and its tests: callers use BuildNatReq, PaserNatRsp and BuildNatRsp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/response_body.h"

// BuildNatReq through the document for every serial text, the empty one
// included: the path that BuildNatReq takes for any other serial, with the
// same results and lines.
int32_t BuildNatReqDocument(int32_t* bodyLength, const char* devSerial, char* output);

// PaserNatRsp through the document for every text.
int32_t ParseNatRspDocument(const char* answerText, NatMappedAddress* mapping);

// BuildNatRsp through the document for every address text.
std::size_t BuildNatRspDocument(const char* address, uint16_t port, char* out,
                                std::size_t capacity);
