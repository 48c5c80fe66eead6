// A Binding request framed, and a Binding response told and read.
#include "report/stun_answer.h"

#include <cstring>
#include <initializer_list>

namespace {

using stun::Attribute;
using stun::AttributeReader;
using stun::MessageClass;

// The attributes the reader reads, each at most once.
enum ReadAttribute { kXorMapped, kMapped, kOther, kChanged, kError, kReadCount };

int ReadIndex(uint16_t type)
{
    switch (type) {
        case stun::kXorMappedAddress:
            return kXorMapped;
        case stun::kMappedAddress:
            return kMapped;
        case stun::kOtherAddress:
            return kOther;
        case stun::kChangedAddress:
            return kChanged;
        case stun::kErrorCode:
            return kError;
        default:
            return -1;
    }
}

// The attributes the reader reads, as found; false for a message that is
// unreadable as a whole.
struct Found {
    Attribute attributes[kReadCount];
    bool present[kReadCount] = {};
};

bool Collect(const uint8_t* datagram, std::size_t length, Found* found)
{
    AttributeReader reader(datagram, length);
    Attribute attribute;
    bool fingerprinted = false;
    for (;;) {
        const AttributeReader::Step step = reader.Next(&attribute);
        if (step == AttributeReader::Step::kEnd) {
            return true;
        }
        // RFC 8489 §14.7: nothing follows FINGERPRINT.
        if (step == AttributeReader::Step::kOverrun || fingerprinted) {
            return false;
        }
        if (attribute.type == stun::kFingerprint) {
            if (!stun::FingerprintMatches(datagram, attribute)) {
                return false;
            }
            fingerprinted = true;
            continue;
        }
        const int index = ReadIndex(attribute.type);
        if (index < 0) {
            continue;
        }
        if (found->present[index]) {
            return false;  // which of two mappings would be the one?
        }
        found->present[index] = true;
        found->attributes[index] = attribute;
    }
}

StunAnswer Unreadable()
{
    return StunAnswer{};
}

StunAnswer ReadError(const Found& found)
{
    StunAnswer answer;
    if (found.present[kError] &&
        stun::DecodeErrorCode(found.attributes[kError], &answer.errorCode)) {
        answer.kind = StunAnswerKind::kError;
    }
    return answer;
}

// OTHER-ADDRESS (RFC 5780 §7.4) first, CHANGED-ADDRESS (RFC 3489 §11.2.3)
// otherwise; false for a malformed one.
bool ReadOther(const Found& found, StunAnswer* answer)
{
    for (const int index : {kOther, kChanged}) {
        if (!found.present[index]) {
            continue;
        }
        if (!stun::DecodeAddress(found.attributes[index], &answer->other)) {
            return false;
        }
        answer->otherSource =
            index == kOther ? StunOtherSource::kOtherAddress : StunOtherSource::kChangedAddress;
        return true;
    }
    return true;
}

StunAnswer ReadSuccess(const Found& found, const stun::Transaction& transaction)
{
    StunAnswer answer;
    bool mapped = false;
    if (found.present[kXorMapped]) {
        mapped = stun::DecodeXorAddress(found.attributes[kXorMapped], transaction, &answer.mapping);
    } else if (found.present[kMapped]) {
        mapped = stun::DecodeAddress(found.attributes[kMapped], &answer.mapping);
    }
    if (!mapped || answer.mapping.port == 0 || !ReadOther(found, &answer)) {
        return Unreadable();
    }
    answer.kind = StunAnswerKind::kMapping;
    return answer;
}

}  // namespace

std::size_t FrameStunRequest(const uint8_t* id, const StunAsk& ask, uint8_t* buffer,
                             std::size_t capacity)
{
    stun::Transaction transaction{};
    const uint32_t cookie = stun::kMagicCookie;
    transaction[0] = static_cast<uint8_t>(cookie >> 24);
    transaction[1] = static_cast<uint8_t>(cookie >> 16);
    transaction[2] = static_cast<uint8_t>(cookie >> 8);
    transaction[3] = static_cast<uint8_t>(cookie);
    std::memcpy(transaction.data() + 4, id, kStunIdSize);
    stun::Writer writer(buffer, capacity);
    writer.Begin(stun::MessageType(stun::kMethodBinding, MessageClass::kRequest), transaction);
    if (ask.changeFlags != 0) {
        writer.AddChangeRequest(ask.changeFlags);
    }
    if (ask.responsePort != 0) {
        writer.AddResponsePort(ask.responsePort);
    }
    writer.AddFingerprint();
    return writer.Size();
}

bool CarriesTransaction(const uint8_t* datagram, std::size_t length, const uint8_t* id)
{
    stun::Header header;
    const stun::Framing framing = stun::ReadHeader(datagram, length, &header);
    if (framing != stun::Framing::kMessage && framing != stun::Framing::kLength) {
        return false;
    }
    const MessageClass messageClass = stun::ClassOf(header.type);
    return stun::MethodOf(header.type) == stun::kMethodBinding &&
           (messageClass == MessageClass::kSuccessResponse ||
            messageClass == MessageClass::kErrorResponse) &&
           std::memcmp(header.transaction.data() + 4, id, kStunIdSize) == 0;
}

StunAnswer ReadStunAnswer(const uint8_t* datagram, std::size_t length)
{
    stun::Header header;
    if (stun::ReadHeader(datagram, length, &header) != stun::Framing::kMessage ||
        !header.HasCookie() || stun::MethodOf(header.type) != stun::kMethodBinding) {
        return Unreadable();
    }
    Found found;
    if (!Collect(datagram, length, &found)) {
        return Unreadable();
    }
    switch (stun::ClassOf(header.type)) {
        case MessageClass::kErrorResponse:
            return ReadError(found);
        case MessageClass::kSuccessResponse:
            return ReadSuccess(found, header.transaction);
        default:
            return Unreadable();
    }
}
