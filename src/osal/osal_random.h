// The system's cryptographic random source, for identifiers that a spoofer
// must not guess (the report library's STUN transaction IDs). Not a runtime
// export: each library that needs it compiles its platform's random.cpp
// into itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills count bytes from the system's cryptographic random source; false
// when the source failed, and then the bytes are not to be used.
bool OSAL_FillRandom(uint8_t* bytes, std::size_t count);
