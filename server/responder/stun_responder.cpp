#include "server/responder/stun_responder.h"

#include <cstdio>

namespace {

// The size of FINGERPRINT, which PADDING leaves room for.
constexpr std::size_t kFingerprintSize = stun::kAttributeHeaderSize + 4;

// What the server makes of an attribute of a Binding request.
enum class Role {
    kFingerprint,
    kChangeRequest,
    kResponsePort,
    kPadding,
    kIntegrity,  // what follows it is ignored, FINGERPRINT and MESSAGE-INTEGRITY-SHA256 aside
    kIgnored,    // understood and not acted on, or comprehension-optional
    kUnknown,    // comprehension-required and not understood
};

Role RoleOf(uint16_t type)
{
    switch (type) {
        case stun::kFingerprint:
            return Role::kFingerprint;
        case stun::kChangeRequest:
            return Role::kChangeRequest;
        case stun::kResponsePort:
            return Role::kResponsePort;
        case stun::kPadding:
            return Role::kPadding;
        case stun::kMessageIntegrity:
        case stun::kMessageIntegritySha256:
            return Role::kIntegrity;
        // RFC 8489's own attributes: the credential mechanisms' and those of
        // answers, which a request has no use for.
        case stun::kMappedAddress:
        case stun::kUsername:
        case stun::kErrorCode:
        case stun::kUnknownAttributes:
        case stun::kRealm:
        case stun::kNonce:
        case stun::kPasswordAlgorithm:
        case stun::kUserhash:
        case stun::kXorMappedAddress:
            return Role::kIgnored;
        default:
            return stun::ComprehensionRequired(type) ? Role::kUnknown : Role::kIgnored;
    }
}

AnswerRoute RouteOf(uint32_t changeFlags)
{
    const bool changeIp = (changeFlags & stun::kChangeIp) != 0;
    const bool changePort = (changeFlags & stun::kChangePort) != 0;
    if (changeIp) {
        return changePort ? AnswerRoute::kOtherAddressOtherPort
                          : AnswerRoute::kOtherAddressSamePort;
    }
    return changePort ? AnswerRoute::kSameAddressOtherPort : AnswerRoute::kSameSocket;
}

void NoteUnknown(uint16_t type, StunRequest* request)
{
    for (std::size_t i = 0; i < request->unknownCount; ++i) {
        if (request->unknown[i] == type) {
            return;
        }
    }
    if (request->unknownCount < kStunMaxListedUnknown) {
        request->unknown[request->unknownCount++] = type;
    }
}

// What the attributes of a Binding request ask for, into request; the
// verdict that they give.
class AttributeScan {
public:
    AttributeScan(const uint8_t* message, std::size_t length, StunRequest* request)
        : message_(message), length_(length), request_(request)
    {
    }

    StunVerdict Run()
    {
        stun::AttributeReader reader(message_, length_);
        stun::Attribute attribute;
        stun::AttributeReader::Step step;
        while ((step = reader.Next(&attribute)) == stun::AttributeReader::Step::kAttribute) {
            if (!Take(attribute)) {
                return StunVerdict::kFingerprint;
            }
        }
        if (step == stun::AttributeReader::Step::kOverrun) {
            return StunVerdict::kAttribute;
        }
        if (request_->unknownCount > 0) {
            return StunVerdict::kUnknownAttribute;
        }
        // RFC 5780 §6: padding sent elsewhere would fragment at another port.
        if (bad_ || (request_->padding && request_->responsePort != 0)) {
            return StunVerdict::kBadRequest;
        }
        return StunVerdict::kAnswer;
    }

private:
    // Takes one attribute; false for a FINGERPRINT that the message cannot keep.
    bool Take(const stun::Attribute& attribute)
    {
        const Role role = RoleOf(attribute.type);
        if (role == Role::kFingerprint) {
            // The last attribute, and the CRC of everything before it.
            request_->fingerprint = true;
            return attribute.offset + kFingerprintSize == length_ &&
                   stun::FingerprintMatches(message_, attribute);
        }
        // RFC 8489 §14.5: what follows MESSAGE-INTEGRITY is ignored.
        if (afterIntegrity_) {
            return true;
        }
        switch (role) {
            case Role::kChangeRequest: {
                uint32_t flags = 0;
                bad_ = bad_ || !stun::DecodeChangeRequest(attribute, &flags);
                request_->route = RouteOf(flags);
                break;
            }
            case Role::kResponsePort:
                bad_ = bad_ || !stun::DecodeResponsePort(attribute, &request_->responsePort) ||
                       request_->responsePort == 0;
                break;
            case Role::kPadding:
                request_->padding = true;
                break;
            case Role::kIntegrity:
                afterIntegrity_ = true;
                break;
            case Role::kUnknown:
                NoteUnknown(attribute.type, request_);
                break;
            default:
                break;
        }
        return true;
    }

    const uint8_t* message_;
    std::size_t length_;
    StunRequest* request_;
    bool afterIntegrity_ = false;
    bool bad_ = false;
};

uint32_t Word(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

void AddSoftware(const StunAnswerContext& context, stun::Writer* writer)
{
    if (context.softwareLength > 0) {
        writer->AddBytes(stun::kSoftware, context.software, context.softwareLength);
    }
}

void WriteSuccess(const StunRequest& request, const StunAnswerContext& context,
                  stun::Writer* writer)
{
    writer->Begin(stun::MessageType(stun::kMethodBinding, stun::MessageClass::kSuccessResponse),
                  request.transaction);
    if (request.classic) {
        // RFC 3489 §11.2: its clients read these three, and no XOR without the cookie.
        writer->AddAddress(stun::kMappedAddress, context.sender);
        writer->AddAddress(stun::kSourceAddress, context.origin);
        writer->AddAddress(stun::kChangedAddress, context.changed);
    } else {
        writer->AddXorAddress(stun::kXorMappedAddress, context.sender);
        writer->AddAddress(stun::kResponseOrigin, context.origin);
        // B at the other port, whichever address received the request, as
        // coturn names it: from A's sockets that is what a change of both
        // answers from, where RFC 5780's clients read it (their first
        // answer, from (A,P)); coturn's natdiscovery sends its third
        // mapping test to the OTHER-ADDRESS of its second answer, from
        // (B,P), and naming (A,Q) there would send that test back to the
        // first address and read an address-dependent mapping as address
        // and port dependent.
        writer->AddAddress(stun::kOtherAddress, context.other);
    }
    AddSoftware(context, writer);
    if (request.padding) {
        // Up to the request's own size, FINGERPRINT included, never past it.
        const std::size_t rest = writer->Size() + stun::kAttributeHeaderSize +
                                 (request.fingerprint ? kFingerprintSize : 0);
        const std::size_t fill =
            request.length > rest ? (request.length - rest) & ~std::size_t{3} : 0;
        writer->AddPadding(fill);
    }
}

void WriteError(StunVerdict verdict, const StunRequest& request, const StunAnswerContext& context,
                stun::Writer* writer)
{
    writer->Begin(stun::MessageType(stun::kMethodBinding, stun::MessageClass::kErrorResponse),
                  request.transaction);
    // No reason phrase: the code says it, and each byte is one more that a
    // spoofed source would have reflected at it.
    if (verdict == StunVerdict::kUnknownAttribute) {
        writer->AddErrorCode(stun::kUnknownAttribute, nullptr, 0);
        writer->AddUnknownAttributes(request.unknown, request.unknownCount);
    } else {
        writer->AddErrorCode(stun::kBadRequest, nullptr, 0);
    }
    AddSoftware(context, writer);
}

Response Drop()
{
    return Response{Verdict::kAmplification, AnswerRoute::kSameSocket, 0};
}

}  // namespace

const char* StunVerdictName(StunVerdict verdict)
{
    switch (verdict) {
        case StunVerdict::kAnswer:
            return "answered";
        case StunVerdict::kUnknownAttribute:
            return "unknown_attribute";
        case StunVerdict::kBadRequest:
            return "bad_request";
        case StunVerdict::kLength:
            return "length";
        case StunVerdict::kClass:
            return "class";
        case StunVerdict::kMethod:
            return "method";
        case StunVerdict::kAttribute:
            return "attribute";
        case StunVerdict::kFingerprint:
            return "fingerprint";
    }
    return "unknown";
}

bool IsStunDatagram(const uint8_t* datagram, std::size_t length)
{
    if (datagram == nullptr || length < stun::kHeaderSize || (datagram[0] & 0xC0) != 0) {
        return false;
    }
    if (Word(datagram + 4) == stun::kMagicCookie) {
        return true;
    }
    const std::size_t declared = (std::size_t{datagram[2]} << 8) | datagram[3];
    return declared % 4 == 0 && declared == length - stun::kHeaderSize;
}

StunVerdict CheckStunRequest(const uint8_t* datagram, std::size_t length, StunRequest* request)
{
    stun::Header header;
    if (length > kStunMaxMessageSize ||
        stun::ReadHeader(datagram, length, &header) != stun::Framing::kMessage) {
        return StunVerdict::kLength;
    }
    if (stun::ClassOf(header.type) != stun::MessageClass::kRequest) {
        return StunVerdict::kClass;
    }
    if (stun::MethodOf(header.type) != stun::kMethodBinding) {
        return StunVerdict::kMethod;
    }
    StunRequest scanned;
    scanned.transaction = header.transaction;
    scanned.length = length;
    scanned.classic = !header.HasCookie();
    const StunVerdict verdict = AttributeScan(datagram, length, &scanned).Run();
    if (request != nullptr && StunVerdictAnswers(verdict)) {
        *request = scanned;
    }
    return verdict;
}

Response AnswerStunRequest(StunVerdict verdict, const StunRequest& request,
                           const StunAnswerContext& context, uint8_t* answer, std::size_t capacity)
{
    if (!StunVerdictAnswers(verdict)) {
        return Drop();
    }
    stun::Writer writer(answer, capacity);
    Response response{Verdict::kAnswer, AnswerRoute::kSameSocket, 0};
    if (verdict == StunVerdict::kAnswer) {
        WriteSuccess(request, context, &writer);
        response.route = request.route;
        response.port = request.responsePort;
    } else {
        // An error response goes back the way the request came.
        WriteError(verdict, request, context, &writer);
    }
    if (request.fingerprint) {
        writer.AddFingerprint();
    }
    response.length = writer.Size();
    return response.length == 0 ? Drop() : response;
}

void NameStunRequest(const uint8_t* datagram, std::size_t length, char* text, std::size_t size)
{
    if (datagram == nullptr || length < 2) {
        std::snprintf(text, size, "-");
        return;
    }
    static const char* const kClassNames[] = {"", "-indication", "-success", "-error"};
    const auto type = static_cast<uint16_t>((datagram[0] << 8) | datagram[1]);
    const char* className = kClassNames[static_cast<int>(stun::ClassOf(type))];
    const uint16_t method = stun::MethodOf(type);
    if (method == stun::kMethodBinding) {
        std::snprintf(text, size, "binding%s", className);
    } else {
        std::snprintf(text, size, "method-%u%s", static_cast<unsigned>(method),
                      *className == '\0' ? "-request" : className);
    }
}
