// The server's STUN responder on any received datagram: it reads nothing
// outside the datagram, rules the same way twice, and every answer it builds
// is a well-formed STUN message of the request's transaction, of the class
// its verdict names, with the addresses of its context (XOR-MAPPED-ADDRESS
// XORed back to the sender), FINGERPRINT exactly when the request had one,
// and no larger than its kind allows: a success at most the three address
// attributes and FINGERPRINT, or the request's own size when padded; a 420
// listing each unknown comprehension-required type once, at most 16.
#include <cstring>

#include "fuzz_support.h"
#include "protocol/stun_message.h"
#include "server/responder/stun_responder.h"

namespace {

constexpr std::size_t kFingerprintSize = 8;
// Header, three IPv6 address attributes, PADDING's header and FINGERPRINT.
constexpr std::size_t kLargestUnpadded = 20 + 3 * 24 + 4 + kFingerprintSize;

stun::Address Address(uint8_t family, uint8_t last, uint16_t port)
{
    stun::Address address;
    address.family = family;
    address.port = port;
    address.bytes.fill(0xA0);
    address.bytes[address.Size() - 1] = last;
    return address;
}

StunAnswerContext ContextFor(std::size_t size)
{
    const uint8_t family = size % 2 == 0 ? stun::kFamilyIpv4 : stun::kFamilyIpv6;
    StunAnswerContext context;
    context.sender = Address(family, 7, 40000);
    context.origin = Address(family, 1, 3478);
    context.other = Address(family, 2, 3479);
    // As a request at (B,P) has it, apart from OTHER-ADDRESS.
    context.changed = Address(family, 3, 3479);
    return context;
}

// Reads the answer's attributes, each within its bounds.
std::size_t CheckAttributes(const uint8_t* answer, std::size_t length, const StunRequest& request,
                            const StunAnswerContext& context, bool success)
{
    stun::AttributeReader reader(answer, length);
    stun::Attribute attribute;
    std::size_t count = 0;
    bool fingerprinted = false;
    stun::AttributeReader::Step step;
    while ((step = reader.Next(&attribute)) == stun::AttributeReader::Step::kAttribute) {
        ++count;
        FUZZ_CHECK(attribute.offset + 4 + attribute.length <= length);
        stun::Address address;
        if (attribute.type == stun::kXorMappedAddress) {
            FUZZ_CHECK(stun::DecodeXorAddress(attribute, request.transaction, &address));
            FUZZ_CHECK(address == context.sender);
        } else if (attribute.type == stun::kMappedAddress) {
            FUZZ_CHECK(stun::DecodeAddress(attribute, &address) && address == context.sender);
        } else if (attribute.type == stun::kResponseOrigin ||
                   attribute.type == stun::kSourceAddress) {
            FUZZ_CHECK(stun::DecodeAddress(attribute, &address) && address == context.origin);
        } else if (attribute.type == stun::kOtherAddress) {
            FUZZ_CHECK(stun::DecodeAddress(attribute, &address) && address == context.other);
        } else if (attribute.type == stun::kChangedAddress) {
            FUZZ_CHECK(stun::DecodeAddress(attribute, &address) && address == context.changed);
        } else if (attribute.type == stun::kUnknownAttributes) {
            const std::size_t listed = stun::UnknownAttributeCount(attribute);
            FUZZ_CHECK(listed >= 1 && listed <= kStunMaxListedUnknown);
            for (std::size_t i = 0; i < listed; ++i) {
                FUZZ_CHECK(stun::ComprehensionRequired(stun::UnknownAttributeAt(attribute, i)));
                for (std::size_t j = 0; j < i; ++j) {
                    FUZZ_CHECK(stun::UnknownAttributeAt(attribute, i) !=
                               stun::UnknownAttributeAt(attribute, j));
                }
            }
        } else if (attribute.type == stun::kFingerprint) {
            FUZZ_CHECK(attribute.offset + kFingerprintSize == length);
            FUZZ_CHECK(stun::FingerprintMatches(answer, attribute));
            fingerprinted = true;
        } else {
            FUZZ_CHECK(attribute.type == stun::kErrorCode || attribute.type == stun::kPadding);
            FUZZ_CHECK(attribute.type != stun::kPadding || (success && request.padding));
        }
    }
    FUZZ_CHECK(step == stun::AttributeReader::Step::kEnd);
    FUZZ_CHECK(fingerprinted == request.fingerprint);
    return count;
}

void CheckAnswer(const uint8_t* data, std::size_t size, StunVerdict verdict,
                 const StunRequest& request)
{
    const StunAnswerContext context = ContextFor(size);
    static uint8_t answer[kStunAnswerBufferSize];
    const Response response = AnswerStunRequest(verdict, request, context, answer, sizeof answer);
    FUZZ_CHECK(response.verdict == Verdict::kAnswer);
    const bool success = verdict == StunVerdict::kAnswer;
    FUZZ_CHECK(success || (response.route == AnswerRoute::kSameSocket && response.port == 0));
    FUZZ_CHECK(response.length >= stun::kHeaderSize && response.length <= sizeof answer);
    // No answer is larger than its kind allows.
    const std::size_t bound = success && request.padding
                                  ? (size > kLargestUnpadded ? size : kLargestUnpadded)
                                  : kLargestUnpadded + 2 * kStunMaxListedUnknown;
    FUZZ_CHECK(response.length <= bound);
    stun::Header header;
    FUZZ_CHECK(stun::ReadHeader(answer, response.length, &header) == stun::Framing::kMessage);
    FUZZ_CHECK(std::memcmp(header.transaction.data(), data + 4, stun::kTransactionSize) == 0);
    FUZZ_CHECK(stun::MethodOf(header.type) == stun::kMethodBinding);
    FUZZ_CHECK(stun::ClassOf(header.type) == (success ? stun::MessageClass::kSuccessResponse
                                                      : stun::MessageClass::kErrorResponse));
    const std::size_t attributes =
        CheckAttributes(answer, response.length, request, context, success);
    FUZZ_CHECK(attributes >= (success ? 3u : 1u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!IsStunDatagram(data, size)) {
        return 0;
    }
    StunRequest request;
    const StunVerdict verdict = CheckStunRequest(data, size, &request);
    StunRequest again;
    FUZZ_CHECK(CheckStunRequest(data, size, &again) == verdict);
    FUZZ_CHECK(CheckStunRequest(data, size, nullptr) == verdict);
    char name[32];
    NameStunRequest(data, size, name, sizeof name);
    FUZZ_CHECK(std::strlen(name) < sizeof name);
    if (!StunVerdictAnswers(verdict)) {
        static uint8_t answer[kStunAnswerBufferSize];
        const Response response =
            AnswerStunRequest(verdict, request, ContextFor(size), answer, sizeof answer);
        FUZZ_CHECK(response.verdict != Verdict::kAnswer && response.length == 0);
        return 0;
    }
    FUZZ_CHECK(size <= kStunMaxMessageSize);
    FUZZ_CHECK(request.length == size);
    FUZZ_CHECK(request.classic == (std::memcmp(data + 4, "\x21\x12\xA4\x42", 4) != 0));
    CheckAnswer(data, size, verdict, request);
    return 0;
}
