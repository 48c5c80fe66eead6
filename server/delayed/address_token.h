// The token that a source must show before the server owes it a delayed
// answer: proof that it receives at its address and port. The server gives
// it in the answer to a token request (delayed_request.h) and takes a
// delayed request only when it carries the token of its own source address
// and port, so that a spoofed source, which never sees the token, holds no
// pending answer and no victim receives a burst gathered over a long window.
//
// Stateless: a token is the SipHash-2-4, under a key random per start, of
// the source's family, port and address and of the index of the 60 s window
// in which it was given. A token stands in its own window and the next, so
// between 60 and 120 s; the window index in the hash rotates every token
// each window without a key being stored per window, and nothing is kept
// per token. Pure: the caller passes the time in (a clock that never goes
// back, the same for every worker).
#pragma once

#include <cstdint>

#include "osal.h"
#include "server/delayed/siphash.h"

class AddressTokens {
public:
    static constexpr uint64_t kWindowNs = 60ull * 1000000000ull;

    explicit AddressTokens(const SipKey& key) : key_(key) {}

    // The token of source (address and port) for a request at nowNs.
    uint64_t Issue(const OSAL_Inet_Addr& source, uint64_t nowNs) const;
    // True when token is source's, given in the window of nowNs or the one before.
    bool Accepts(uint64_t token, const OSAL_Inet_Addr& source, uint64_t nowNs) const;

private:
    uint64_t TokenOf(const OSAL_Inet_Addr& source, uint64_t window) const;

    SipKey key_;
};
