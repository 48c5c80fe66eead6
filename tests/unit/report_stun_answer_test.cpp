// The STUN transport's pure half: a copy framed as a Binding request, an
// answer told by its transaction ID, and a table of answers with what the
// reader makes of each. Messages are written with the tests' own STUN writer
// (support/stun_datagram.h), apart from the codec under test; addresses as
// IPv4 bytes, commented.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "natwick_report.h"
#include "osal_record.h"
#include "report/stun_answer.h"
#include "report/stun_routes.h"
#include "support/stun_datagram.h"

namespace {

using stun_wire::Attribute;
using stun_wire::Bytes;

// The values 1 to 12 all differ, so a transaction ID copied out of order or from a wrong offset
// cannot compare equal.
const uint8_t kId[kStunIdSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The cookie and kId: bytes 4 to 19 of every message here.
Bytes Transaction()
{
    // 4 cookie bytes and 12 ID bytes make 16. The same bytes go into the messages written here and
    // are compared with what the parser returns for a framed request.
    Bytes transaction(4 + kStunIdSize);
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (std::size_t i = 0; i < transaction.size(); ++i) {
        transaction[i] = i < 4 ? cookie[i] : kId[i - 4];
    }
    return transaction;
}

// An IPv4 address attribute's value for 192.0.2.1:port (family 1), XORed
// with the cookie as XOR-MAPPED-ADDRESS is when xored.
Bytes Ipv4Value(uint16_t port, bool xored, uint8_t lastByte = 1)
{
    // The value is 8 bytes: a zero byte, the family, the port with its high byte first, then the
    // address. The last address byte can be chosen so that two attributes can name different
    // hosts.
    Bytes value = {0, 1,       static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 192, 0,
                   2, lastByte};
    if (xored) {
        const Bytes cookie = {0x21, 0x12, 0xA4, 0x42};
        value[2] ^= cookie[0];
        value[3] ^= cookie[1];
        for (int i = 0; i < 4; ++i) {
            value[4 + i] ^= cookie[i];
        }
    }
    return value;
}

// Every message carries the fixed transaction, so a case differs only in its attributes.
// FINGERPRINT is left out unless asked for, which makes most mapping cases also show that the
// reader does not require one.
Bytes Success(const std::vector<Attribute>& attributes, bool fingerprint = false)
{
    return stun_wire::Message(stun_wire::kBindingSuccess, Transaction(), attributes, fingerprint);
}

TEST(StunRequest, IsABindingRequestWithItsIdFlagsResponsePortAndFingerprint)
{
    uint8_t buffer[128];
    const std::size_t size = FrameStunRequest(
        kId, StunAsk{stun::kChangeIp | stun::kChangePort, 40000}, buffer, sizeof buffer);
    // Only the bytes that the framing says it wrote are parsed, so a wrong returned size fails
    // here rather than being hidden by the rest of the buffer.
    const stun_wire::Parsed parsed = stun_wire::Parse(Bytes(buffer, buffer + size));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.type, stun_wire::kBindingRequest);
    EXPECT_EQ(parsed.transaction, Transaction());
    // The comparison is of the whole list, so an extra attribute, a missing one or another order
    // fails. FINGERPRINT has to come last, as it covers what precedes it.
    EXPECT_EQ(stun_wire::TypesOf(parsed),
              (std::vector<uint16_t>{stun_wire::kChangeRequest, stun_wire::kResponsePort,
                                     stun_wire::kFingerprint}));
    // The two change flags together give 6, the bits 4 and 2.
    EXPECT_EQ(stun_wire::Find(parsed, stun_wire::kChangeRequest)->value, stun_wire::ChangeFlags(6));
    EXPECT_EQ(stun_wire::Find(parsed, stun_wire::kResponsePort)->value,
              stun_wire::PortValue(40000));
    EXPECT_TRUE(parsed.fingerprintValid);

    const std::size_t plain = FrameStunRequest(kId, StunAsk{}, buffer, sizeof buffer);
    // 20 bytes of header and 8 of FINGERPRINT (4 of type and length, 4 of checksum) make 28; an
    // ask without flags or port adds no attribute.
    EXPECT_EQ(plain, 28u) << "the header and FINGERPRINT alone";
    // A buffer of 20 would hold the header but not the FINGERPRINT, and the result is 0 rather
    // than a partial message.
    EXPECT_EQ(FrameStunRequest(kId, StunAsk{}, buffer, 20), 0u) << "it does not fit";
}

TEST(StunTransaction, TellsResponsesToTheIdAndNothingElse)
{
    const Bytes success = Success({{stun_wire::kXorMappedAddress, Ipv4Value(3478, true)}});
    const Bytes error = stun_wire::Message(stun_wire::kBindingError, Transaction(),
                                           {{stun_wire::kErrorCode, {0, 0, 4, 20}}});
    // This request has the same cookie and ID as the two responses, so only its message type can
    // make it fail to match.
    const Bytes request = stun_wire::Message(stun_wire::kBindingRequest, Transaction(), {});
    uint8_t otherId[kStunIdSize];
    std::copy(kId, kId + kStunIdSize, otherId);
    // One bit of the last ID byte changes, 12 to 13, so a comparison that stopped short of the
    // twelfth byte would be caught.
    otherId[11] ^= 1;
    EXPECT_TRUE(CarriesTransaction(success.data(), success.size(), kId));
    EXPECT_TRUE(CarriesTransaction(error.data(), error.size(), kId));
    EXPECT_FALSE(CarriesTransaction(request.data(), request.size(), kId));
    EXPECT_FALSE(CarriesTransaction(success.data(), success.size(), otherId));
    // The whole message is still in memory; only the length passed in is one below the 20-byte
    // header, so the check must go by that length.
    EXPECT_FALSE(CarriesTransaction(success.data(), 19, kId)) << "shorter than a header";
}

// The mapped port and other source count only in cases that expect a mapping. The error code is
// compared in every case, so its default of 0 is itself an expectation for mappings and unreadable
// answers.
struct AnswerCase {
    const char* name;
    Bytes datagram;
    StunAnswerKind kind;
    uint16_t mappedPort = 0;
    StunOtherSource other = StunOtherSource::kNone;
    uint16_t errorCode = 0;
};

// GoogleTest puts this text into the test's name, so a new row needs a name that is unique in its
// table and made of letters, digits or underscores.
std::string Name(const ::testing::TestParamInfo<AnswerCase>& info)
{
    return info.param.name;
}

class StunAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(StunAnswerTest, ReadsWhatTheAnswerSays)
{
    const AnswerCase& c = GetParam();
    const StunAnswer answer = ReadStunAnswer(c.datagram.data(), c.datagram.size());
    // A wrong kind ends the case here, since the fields read below have a meaning only for the
    // expected kind.
    ASSERT_EQ(answer.kind, c.kind);
    if (c.kind == StunAnswerKind::kMapping) {
        EXPECT_EQ(answer.mapping.port, c.mappedPort);
        EXPECT_EQ(answer.mapping.bytes[0], 192);
        EXPECT_EQ(answer.otherSource, c.other);
    }
    EXPECT_EQ(answer.errorCode, c.errorCode);
}

Bytes WithCookie(Bytes message, uint8_t first)
{
    // Byte 4 is the first byte of the cookie, after the type and the length. The message is taken
    // by value, so the caller's copy stays as it was.
    message[4] = first;
    return message;
}

Bytes Cut(Bytes message, std::size_t drop, uint8_t length)
{
    // The datagram's end and its length field are set separately, so they can agree or not.
    // Success({kXor}) is 32 bytes with length 12. Dropping 4 leaves 28: length 8 agrees with that,
    // but the attribute still claims 8 value bytes where 4 remain; length 12 would need 32.
    message.resize(message.size() - drop);
    // Only the low byte of the length is written, which suffices for messages whose length stays
    // below 256.
    message[3] = length;
    return message;
}

// The two mapping attributes carry different ports, 3478 and 5000, so the port that a case reads
// tells which attribute it came from.
const Attribute kXor = {stun_wire::kXorMappedAddress, Ipv4Value(3478, true)};
const Attribute kMapped = {stun_wire::kMappedAddress, Ipv4Value(5000, false)};
const Attribute kOther = {stun_wire::kOtherAddress, Ipv4Value(3479, false, 2)};
// This shares port 3479 with kOther and differs in its last address byte; the test tells the two
// apart by the source the answer reports.
const Attribute kChanged = {stun_wire::kChangedAddress, Ipv4Value(3479, false, 3)};

// The rows copy the attributes above when the table is initialised, and that runs in order of
// declaration, so the table must stay below them.
const AnswerCase kAnswers[] = {
    {"XorMappedAddress", Success({kXor}), StunAnswerKind::kMapping, 3478},
    {"XorMappedAddressReadBeforeMappedAddress", Success({kMapped, kXor}), StunAnswerKind::kMapping,
     3478},
    {"MappedAddressAlone", Success({kMapped}), StunAnswerKind::kMapping, 5000},
    {"OtherAddressBeforeChangedAddress", Success({kXor, kChanged, kOther}),
     StunAnswerKind::kMapping, 3478, StunOtherSource::kOtherAddress},
    {"ChangedAddress", Success({kMapped, kChanged}), StunAnswerKind::kMapping, 5000,
     StunOtherSource::kChangedAddress},
    {"FingerprintChecked", Success({kXor}, true), StunAnswerKind::kMapping, 3478},
    // An attribute the reader does not read is skipped, required or not.
    {"UnknownAttributesSkipped", Success({{0x7001, {1, 2, 3, 4}}, kXor, {0x8100, {9}}}),
     StunAnswerKind::kMapping, 3478},
    {"ErrorResponse",
     stun_wire::Message(stun_wire::kBindingError, Transaction(),
                        {{stun_wire::kErrorCode, {0, 0, 4, 20, 'n', 'o'}}}),
     StunAnswerKind::kError, 0, StunOtherSource::kNone, 420},
    {"ErrorResponseWithoutCode", stun_wire::Message(stun_wire::kBindingError, Transaction(), {}),
     StunAnswerKind::kUnreadable},
    {"NoMapping", Success({kOther}), StunAnswerKind::kUnreadable},
    {"PortZero", Success({{stun_wire::kMappedAddress, Ipv4Value(0, false)}}),
     StunAnswerKind::kUnreadable},
    {"MappingTwice", Success({kXor, {stun_wire::kXorMappedAddress, Ipv4Value(4000, true)}}),
     StunAnswerKind::kUnreadable},
    {"OtherAddressTwice", Success({kXor, kOther, kOther}), StunAnswerKind::kUnreadable},
    {"MalformedOtherAddress", Success({kXor, {stun_wire::kOtherAddress, {0, 1, 0}}}),
     StunAnswerKind::kUnreadable},
    {"WrongCookie", WithCookie(Success({kXor}), 0x22), StunAnswerKind::kUnreadable},
    // 8 bytes of XOR-MAPPED-ADDRESS's 12 cut, the length saying so: the
    // attribute runs past the end.
    {"AttributePastTheEnd", Cut(Success({kXor}), 4, 8), StunAnswerKind::kUnreadable},
    {"LengthThatDisagrees", Cut(Success({kXor}), 4, 12), StunAnswerKind::kUnreadable},
    {"WrongFingerprint",
     [] {
         Bytes message = Success({kXor}, true);
         // The last byte belongs to the checksum, so the flip leaves every type and length intact
         // and only the checksum wrong.
         message.back() ^= 1;
         return message;
     }(),
     StunAnswerKind::kUnreadable},
    {"AttributeAfterFingerprint",
     [] {
         Bytes message = Success({kXor}, true);
         const Bytes software = {0x80, 0x22, 0, 4, 'n', 'a', 't', 'w'};
         message.insert(message.end(), software.begin(), software.end());
         // The added attribute is 8 bytes, 4 of type and length and 4 of value. Raising the length
         // from 20 to 28 keeps it in step with the datagram, now 48 bytes.
         message[3] = static_cast<uint8_t>(message[3] + 8);
         return message;
     }(),
     StunAnswerKind::kUnreadable},
    {"Request", stun_wire::Message(stun_wire::kBindingRequest, Transaction(), {kXor}),
     StunAnswerKind::kUnreadable},
    {"Empty", Bytes{}, StunAnswerKind::kUnreadable},
};

// A TEST_P body runs only for the rows supplied here; the name function keeps a failure traceable
// to its row.
INSTANTIATE_TEST_SUITE_P(Answers, StunAnswerTest, ::testing::ValuesIn(kAnswers), Name);

// The other address against the routes it may give: the hairpin target's
// rules, the server's own address, and A's IP with another port.
struct RouteCase {
    const char* name;
    const char* other;  // "" for none
    int otherFamily;
    uint16_t otherPort;
    const char* local;
    uint16_t reason;
    bool otherPortKnown;
    bool secondKnown;
};

class StunRoutesTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(StunRoutesTest, ChoosesOnlyAddressesItMaySendTo)
{
    const RouteCase& c = GetParam();
    AnswerReading first;
    // With no other address named, the reading keeps its defaults, as after an answer that carried
    // none.
    if (c.other[0] != '\0') {
        first.otherSource = static_cast<int>(StunOtherSource::kOtherAddress);
        std::snprintf(first.other.address, sizeof first.other.address, "%s", c.other);
        first.other.port = c.otherPort;
        first.otherFamily = c.otherFamily;
    }
    OSAL_Inet_Addr primary;
    ASSERT_TRUE(osal_record::MakeNumericAddress("127.0.0.1", 3478, &primary, nullptr));
    const StunRoutes routes = ChooseStunRoutes(first, primary, AF_INET, c.local);
    EXPECT_EQ(routes.reason, c.reason);
    EXPECT_EQ(routes.otherPortKnown, c.otherPortKnown);
    EXPECT_EQ(routes.secondKnown, c.secondKnown);
    if (routes.secondKnown) {
        // The second address is reached at two ports: the primary's 3478 and the one the server
        // named. In OtherAddressSamePort both are 3478, which is why that row expects no other
        // port.
        EXPECT_EQ(OSAL_GetAddrPort(&routes.secondary), 3478);
        EXPECT_EQ(OSAL_GetAddrPort(&routes.secondaryOtherPort), c.otherPort);
    }
}

std::string RouteName(const ::testing::TestParamInfo<RouteCase>& info)
{
    return info.param.name;
}

// The reason alone does not give the routes: NAT_STUN_OTHER_USED appears both with and without
// another port, so each row states both flags too.
const RouteCase kRoutes[] = {
    {"BothOthers", "127.0.0.2", AF_INET, 3479, "127.0.0.1", NAT_STUN_OTHER_USED, true, true},
    {"OtherAddressSamePort", "127.0.0.2", AF_INET, 3478, "127.0.0.1", NAT_STUN_OTHER_USED, false,
     true},
    {"SameAddressOtherPort", "127.0.0.1", AF_INET, 3479, "127.0.0.1", NAT_STUN_OTHER_SAME_IP, true,
     false},
    {"TheServerItself", "127.0.0.1", AF_INET, 3478, "127.0.0.1", NAT_STUN_OTHER_SELF, false, false},
    {"NoneNamed", "", 0, 0, "127.0.0.1", NAT_STUN_OTHER_NONE, false, false},
    {"AnotherFamily", "::1", AF_INET6, 3479, "127.0.0.1", NAT_STUN_OTHER_REFUSED, false, false},
    {"Multicast", "224.0.0.1", AF_INET, 3479, "127.0.0.1", NAT_STUN_OTHER_REFUSED, false, false},
    {"Broadcast", "255.255.255.255", AF_INET, 3479, "127.0.0.1", NAT_STUN_OTHER_REFUSED, false,
     false},
    {"Unspecified", "0.0.0.0", AF_INET, 3479, "127.0.0.1", NAT_STUN_OTHER_REFUSED, false, false},
    {"LoopbackFromAnOrdinaryAddress", "127.0.0.2", AF_INET, 3479, "192.0.2.10",
     NAT_STUN_OTHER_REFUSED, false, false},
};

INSTANTIATE_TEST_SUITE_P(Others, StunRoutesTest, ::testing::ValuesIn(kRoutes), RouteName);

}  // namespace
