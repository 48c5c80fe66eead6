// The CLI's JSON writer on any bytes: JsonString, the members that
// AppendJsonMember writes, and the whole objects of a detection and of an
// error (FormatJson, FormatJsonError) with any texts where a user or a
// server chose them (a public address, the local address, a server's
// address, an error message, with --stun the other address that a STUN
// server named).
//
// Input: a status byte (signed), a type byte (its low nibble the NAT type code, bit 4
// whether nothing listens at the first server, bits 5 to 7 the port of the
// servers), then texts separated by NUL bytes: a text, a key, and so on in
// pairs; the first three also serve as the public address, the local
// address and the servers' address text, the last as the error message.
//
// Checks, with the tests' strict reader of natwick's JSON
// (tests/integration/cli_json.h: RFC 8259's grammar, no raw control byte,
// no ill-formed UTF-8, no duplicate key): every output is one JSON object;
// each string reads back as the text it was written from, as escape.h
// documents it: valid UTF-8 as it came, and each ill-formed part (the
// longest piece that could have begun a character, at least one byte) as one
// U+FFFD, worked out here from the definition of UTF-8 (RFC 3629) by a
// decoder and encoder of its own; no control character (U+0000 to U+001F,
// U+007F to U+009F) is written raw; the keys come back in the order written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/detection_output.h"
#include "cli/escape.h"
#include "fuzz_support.h"
#include "integration/cli_json.h"
#include "natwick.h"

namespace {

using cli_test::JsonObject;
using cli_test::JsonValue;
using natwick_cli::AppendJsonMember;
using natwick_cli::DetectionRun;
using natwick_cli::JsonString;
using natwick_cli::Options;

const char kReplacement[] = "\xEF\xBF\xBD";

// The UTF-8 form of a code point (RFC 3629 §3).
std::string Encode(uint32_t codePoint)
{
    std::string bytes;
    if (codePoint < 0x80) {
        bytes += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        bytes += static_cast<char>(0xC0 | (codePoint >> 6));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        bytes += static_cast<char>(0xE0 | (codePoint >> 12));
        bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (codePoint >> 18));
        bytes += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return bytes;
}

// The length that a lead byte announces by its high bits; 0 for a
// continuation byte and for F8 to FF.
std::size_t Announced(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    return (lead & 0xF8) == 0xF0 ? 4 : 0;
}

// True when bytes are one whole character: the bits that its lead announces
// give a Unicode scalar value (no surrogate, at most U+10FFFF) whose UTF-8
// form is exactly these bytes, so no overlong form passes.
bool WellFormed(const std::string& bytes)
{
    const std::size_t length = Announced(static_cast<unsigned char>(bytes[0]));
    if (length == 0 || length != bytes.size()) {
        return false;
    }
    static const uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t codePoint = static_cast<unsigned char>(bytes[0]) & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    const bool scalar = codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
    return scalar && Encode(codePoint) == bytes;
}

// True when prefix begins some well-formed character. Whether one is
// well-formed is decided by its first two bytes (any continuation byte may
// follow them), so the prefix is tried with every second byte when it has
// none, and completed with 0x80 bytes.
bool CanBegin(const std::string& prefix)
{
    const std::size_t length = Announced(static_cast<unsigned char>(prefix[0]));
    if (length == 0 || prefix.size() > length) {
        return false;
    }
    if (prefix.size() > 1 || length == 1) {
        return WellFormed(prefix + std::string(length - prefix.size(), '\x80'));
    }
    for (int second = 0x80; second <= 0xBF; ++second) {
        if (WellFormed(prefix + static_cast<char>(second) + std::string(length - 2, '\x80'))) {
            return true;
        }
    }
    return false;
}

// What the writer promises to give back for text.
std::string Expected(const std::string& text)
{
    std::string expected;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Announced(static_cast<unsigned char>(text[at]));
        if (length != 0 && at + length <= text.size() && WellFormed(text.substr(at, length))) {
            expected += text.substr(at, length);
            at += length;
            continue;
        }
        std::size_t part = 1;
        while (at + part < text.size() && CanBegin(text.substr(at, part + 1))) {
            ++part;
        }
        expected += kReplacement;
        at += part;
    }
    return expected;
}

// No control character written raw: none below 0x20, no DEL, no C1 (C2 80 to C2 9F).
void CheckNoRawControl(const std::string& json)
{
    for (std::size_t i = 0; i < json.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(json[i]);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
        if (byte == 0xC2 && i + 1 < json.size()) {
            FUZZ_CHECK(static_cast<unsigned char>(json[i + 1]) > 0x9F);
        }
    }
}

JsonObject Parsed(const std::string& json)
{
    JsonObject object;
    std::string error;
    if (!cli_test::ParseJsonObject(json, &object, &error)) {
        std::fprintf(stderr, "not JSON (%s): %s\n", error.c_str(), json.c_str());
        FuzzCheckFailed("the output parses as JSON", __FILE__, __LINE__);
    }
    CheckNoRawControl(json);
    return object;
}

// What natwick prints: one object and a newline.
JsonObject ParsedLine(const std::string& line)
{
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    return Parsed(line.substr(0, line.size() - 1));
}

void CheckString(const JsonObject& object, const char* key, const std::string& written)
{
    const auto member = object.members.find(key);
    FUZZ_CHECK(member != object.members.end());
    FUZZ_CHECK(member->second.kind == JsonValue::Kind::kString);
    FUZZ_CHECK(member->second.text == Expected(written));
}

void CheckStringOrNull(const JsonObject& object, const char* key, const std::string& written)
{
    if (written.empty()) {
        FUZZ_CHECK(object.members.at(key).kind == JsonValue::Kind::kNull);
    } else {
        CheckString(object, key, written);
    }
}

// One text alone, and the texts as keys and values of one object.
void CheckMembers(const std::vector<std::string>& texts)
{
    for (const std::string& text : texts) {
        const std::string literal = JsonString(text);
        FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
        CheckString(Parsed("{\"text\":" + literal + "}"), "text", text);
    }
    std::string json = "{";
    std::vector<std::string> keys;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        const std::string key = Expected(texts[i + 1]);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            continue;  // one key twice is the caller's fault, not the writer's
        }
        keys.push_back(key);
        AppendJsonMember(&json, texts[i + 1].c_str(), JsonString(texts[i]));
    }
    const JsonObject object = Parsed(json + "}");
    FUZZ_CHECK(object.keys == keys);
}

void CheckDetection(uint8_t statusByte, uint8_t typeByte, const std::vector<std::string>& texts)
{
    DetectionRun run;
    // Every status either library returns lies in -128..127, with unknown ones about them.
    run.status = static_cast<int8_t>(statusByte);
    run.natType = typeByte & 0x0F;
    run.nothingListens = (typeByte & 0x10) != 0;
    run.publicIp = texts[0];
    run.localIp = texts[1];
    run.elapsedMs = statusByte * 1000;
    Options options;
    options.server1.ipText = texts[2];
    options.server1.port = (typeByte >> 5) * 9362;
    options.server2 = options.server1;

    const JsonObject detection = ParsedLine(natwick_cli::FormatJson(run, options));
    const bool succeeded = natwick_cli::DetectionSucceeded(run);
    CheckStringOrNull(detection, "public_ip", succeeded ? run.publicIp : "");
    CheckStringOrNull(detection, "local_ip", run.localIp);
    CheckString(detection, "server1", natwick_cli::EndpointText(options.server1));
    if (!succeeded) {
        CheckString(detection, "error", natwick_cli::FailureMessage(run, options));
    }
    FUZZ_CHECK(detection.members.at("elapsed_ms").IsInteger());

    const std::string& message = texts.back();
    CheckString(ParsedLine(natwick_cli::FormatJsonError(message)), "error", message);
    const JsonObject interrupted =
        ParsedLine(natwick_cli::FormatJsonError(message, options, run.localIp));
    CheckString(interrupted, "error", message);
    CheckStringOrNull(interrupted, "local_ip", run.localIp);
    // The same keys as a failed detection, in the same order.
    FUZZ_CHECK(succeeded || interrupted.keys == detection.keys);

    // With --stun: no SERVER2, and the other address that the server chose.
    options.stun = true;
    run.stun.protocol = NAT_PROTOCOL_RFC5780;
    run.stun.otherIp = texts[0];
    run.stun.otherPort = options.server1.port;
    run.stun.otherReason = typeByte & 0x07;
    const JsonObject stun = ParsedLine(natwick_cli::FormatJson(run, options));
    FUZZ_CHECK(stun.members.at("server2").kind == JsonValue::Kind::kNull);
    FUZZ_CHECK(stun.members.at("protocol").text == "rfc5780");
    FUZZ_CHECK(run.stun.otherIp.empty() ==
               (stun.members.at("stun_other").kind == JsonValue::Kind::kNull));
    const JsonObject stunInterrupted =
        ParsedLine(natwick_cli::FormatJsonError(message, options, run.localIp));
    FUZZ_CHECK(succeeded || stunInterrupted.keys == stun.keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    std::vector<std::string> texts = fuzz_support::ArgumentsOf(data + 2, size - 2);
    if (texts.size() < 3) {
        texts.resize(3);
    }
    CheckMembers(texts);
    CheckDetection(data[0], data[1], texts);
    return 0;
}
