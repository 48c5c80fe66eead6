// What natwick prints: the names of the NAT type codes and statuses, the text
// and JSON forms of a result, and the advice that goes with a failure.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace natwick_cli {

// One detection as the library reported it.
struct DetectionReport {
    int32_t status = 0;
    int32_t natType = 0;
    std::string publicIp;  // empty when no server answered
    std::string localIp;
    int64_t elapsedMs = 0;
};

// "Open internet" for NAT_OPEN_INTERNET and so on; null for a code outside 1..8.
const char* NatTypeWords(int32_t natType);
// "open_internet" for NAT_OPEN_INTERNET and so on; null for a code outside 1..8.
const char* NatTypeName(int32_t natType);
// "NAT_ERR_BIND" for NAT_ERR_BIND and so on; null for an unknown status.
const char* StatusName(int32_t status);

// True when the detection ran to one of the eight NAT types.
bool DetectionSucceeded(const DetectionReport& report);

// The failure in words: the status constant, what went wrong, what to check.
std::string FailureMessage(const DetectionReport& report, const Options& options);

// "NAT type: Open internet (5)\nPublic IP: 127.0.0.1\n" for a success; the
// public address as PrintableText, since a server chose its bytes.
std::string FormatText(const DetectionReport& report);
// One JSON object and a newline: type, type_code, public_ip, local_ip, status
// and elapsed_ms; after a failure the first three are null and an error
// message comes before elapsed_ms.
std::string FormatJson(const DetectionReport& report, const Options& options);
// One JSON object for a failure that happened before any detection ran.
std::string FormatJsonError(const std::string& message);

// A JSON string literal, quotes included, of 8-bit text that may come from
// the network: quotes, backslashes and control bytes are escaped, and every
// byte outside ASCII is written as \u00XX (read as Latin-1), so the output is
// valid JSON whatever the bytes are. An IP text is plain ASCII.
std::string JsonString(const std::string& text);

// 8-bit text that may come from the network, made safe for a terminal: a
// backslash is doubled, and every control byte or byte outside ASCII is
// written as \xNN, so a server can neither break the line nor send escape
// sequences. An IP text is plain ASCII and comes out unchanged.
std::string PrintableText(const std::string& text);

}  // namespace natwick_cli
