// The protocol's fast paths against the paths they stand in for, on any
// bytes: the bytes read as an answer text (PaserNatRsp beside
// ParseNatRspDocument), as the address of an answer body (BuildNatRsp beside
// BuildNatRspDocument), as a serial text (BuildNatReq beside
// BuildNatReqDocument) and as a body to digest (AppendBodyDigest beside MD5
// itself).
//
// Checks: both paths give the same result, write the same bytes (the whole
// record or output area, untouched bytes included) and the same debug lines.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocol/body_documents.h"
#include "protocol/framing.h"
#include "protocol/md5.h"
#include "protocol/request_body.h"
#include "protocol/response_body.h"

namespace {

struct Reading {
    int32_t result;
    NatMappedAddress mapping;
    std::vector<std::string> lines;
};

Reading Read(int32_t (*reader)(const char*, NatMappedAddress*), const char* text)
{
    Reading reading{};
    std::memset(&reading.mapping, 0x5A, sizeof reading.mapping);
    DebugCapture debug;
    reading.result = reader(text, &reading.mapping);
    reading.lines = debug.Lines();
    return reading;
}

void CheckAnswerReading(const char* text)
{
    const Reading fast = Read(PaserNatRsp, text);
    const Reading slow = Read(ParseNatRspDocument, text);
    FUZZ_CHECK(fast.result == slow.result);
    FUZZ_CHECK(std::memcmp(&fast.mapping, &slow.mapping, sizeof fast.mapping) == 0);
    FUZZ_CHECK(fast.lines == slow.lines);
}

void CheckAnswerWriting(const char* address, uint16_t port, std::size_t capacity)
{
    // The capacity's bytes and a guard behind them, which neither path may touch.
    constexpr std::size_t kGuard = 16;
    std::vector<char> fast(capacity + kGuard, '#');
    std::vector<char> slow(capacity + kGuard, '#');
    const std::size_t fastLength = BuildNatRsp(address, port, fast.data(), capacity);
    const std::size_t slowLength = BuildNatRspDocument(address, port, slow.data(), capacity);
    FUZZ_CHECK(fastLength == slowLength);
    FUZZ_CHECK(fast == slow);
    FUZZ_CHECK(std::string(fast.end() - kGuard, fast.end()) == std::string(kGuard, '#'));
}

struct RequestBody {
    int32_t result;
    int32_t length;
    std::vector<char> output;
    std::vector<std::string> lines;
};

RequestBody Build(int32_t (*builder)(int32_t*, const char*, char*), const char* serial)
{
    RequestBody body{0, -7, std::vector<char>(NAT_MSG_BUFFER_SIZE, '#'), {}};
    DebugCapture debug;
    body.result = builder(&body.length, serial, body.output.data());
    body.lines = debug.Lines();
    return body;
}

void CheckRequestBody(const char* serial)
{
    const RequestBody fast = Build(BuildNatReq, serial);
    const RequestBody slow = Build(BuildNatReqDocument, serial);
    FUZZ_CHECK(fast.result == slow.result);
    FUZZ_CHECK(fast.length == slow.length);
    FUZZ_CHECK(fast.output == slow.output);
    FUZZ_CHECK(fast.lines == slow.lines);
}

void CheckDigest(const uint8_t* data, std::size_t size)
{
    char trailer[NAT_MSG_DIGEST_SIZE];
    FUZZ_CHECK(AppendBodyDigest(data, static_cast<int32_t>(size), trailer) == 1);
    uint8_t digest[Md5::kDigestSize];
    Md5::Digest(data, size, digest);
    char expected[NAT_MSG_DIGEST_SIZE];
    DigestToHex(digest, expected);
    FUZZ_CHECK(std::memcmp(trailer, expected, sizeof trailer) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    CheckAnswerReading(text.data());
    const uint16_t port = static_cast<uint16_t>(size * 2654435761u);
    CheckAnswerWriting(text.data(), port, NAT_MSG_MAX_BODY);
    // A capacity near the body's own length, where refusals begin.
    CheckAnswerWriting(text.data(), port, std::strlen(text.data()) + 40 + size % 24);
    if (size <= NAT_MSG_MAX_BODY) {
        CheckRequestBody(text.data());
        CheckDigest(data, size);
    }
    return 0;
}
