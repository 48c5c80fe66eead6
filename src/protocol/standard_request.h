// The body of every request that the library sends (BuildNatReq's body for an
// empty serial text, 85 bytes) and its digest trailer, each computed once: a
// byte comparison with them says what building the body or digesting it
// would say.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t NAT_STANDARD_BODY_LENGTH = 85;

// The 85 body bytes, as pugixml writes the request document for an empty
// serial text (no NUL counted).
const char* StandardRequestBody();
// The 32 lowercase hex characters of the MD5 of those bytes (no NUL).
const char* StandardRequestTrailer();
// True when body holds exactly the standard body's length bytes.
bool IsStandardRequestBody(const uint8_t* body, std::size_t length);
