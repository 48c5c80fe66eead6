// The server's STUN responder, without sockets: golden bytes of its own
// answers of each kind, commented field by field (an RFC 8489 success over
// IPv4 and over IPv6 with FINGERPRINT, an RFC 3489 success, a 420 and a
// 400); what PADDING, SOFTWARE and CHANGE-REQUEST make of an answer; and the
// table of malformed and refused messages with the verdict each gets.
// Requests are written by the tests' own builder (support/stun_datagram.h),
// apart from the codec that the responder answers with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "server/responder/stun_responder.h"
#include "support/stun_datagram.h"
#include "support/wire_datagram.h"

namespace {

using Bytes = stun_wire::Bytes;

// The transaction of the golden answers: the cookie, then 1 to 12.
const Bytes kTransaction = {0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The family is left at the default of stun::Address. The golden answers depend on that default
// being IPv4, since they expect 0x01 in the family byte of each address built here.
stun::Address Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    stun::Address address;
    address.port = port;
    address.bytes = {a, b, c, d};
    return address;
}

// Only the last byte varies, so Ipv6(1, port) is 2001:db8::1. The family has to be set here,
// unlike in Ipv4, because it decides whether an answer carries 4 or 16 address bytes.
stun::Address Ipv6(uint8_t last, uint16_t port)
{
    stun::Address address;
    address.family = stun::kFamilyIpv6;
    address.port = port;
    address.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    return address;
}

// The client of RFC 5769's vectors, 192.0.2.1:32853, asking the server
// 198.51.100.1:3478, whose other address and port is 198.51.100.2:3479.
StunAnswerContext Ipv4Context()
{
    // The software fields stay unset, and so the golden answers carry no SOFTWARE attribute. A
    // test that wants one fills them in on its own copy.
    StunAnswerContext context;
    context.sender = Ipv4(192, 0, 2, 1, 32853);
    context.origin = Ipv4(198, 51, 100, 1, 3478);
    context.other = Ipv4(198, 51, 100, 2, 3479);
    context.changed = context.other;  // from (A,P) they are the same socket
    return context;
}

// The ports are those of Ipv4Context, so the port bytes in the IPv6 golden answer can be compared
// with the IPv4 ones: 0xa147 for the sender, 0x0d96 and 0x0d97 for the server.
StunAnswerContext Ipv6Context()
{
    StunAnswerContext context;
    // The sender is spelled out rather than made with Ipv6, because its sixteen bytes must differ
    // enough to show a wrong XOR: behind the prefix, each byte meets a different byte of the
    // transaction ID.
    context.sender.family = stun::kFamilyIpv6;
    context.sender.port = 32853;
    context.sender.bytes = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                            0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    context.origin = Ipv6(1, 3478);
    context.other = Ipv6(2, 3479);
    context.changed = context.other;
    return context;
}

// What one request led to: the verdict of the check, the response that came of it, and the bytes
// written. The two verdicts are separate: a refused request may have verdict kUnknownAttribute
// while response.verdict is kAnswer, because an error message is still sent.
struct Answered {
    StunVerdict verdict;
    Response response;
    Bytes bytes;
};

// Takes a request through both halves of the responder in the order they need: CheckStunRequest
// fills parsed and gives the verdict, then AnswerStunRequest writes from both. The check's verdict
// is passed on whatever it is, so dropped messages also reach the second half and the tests can
// see that it writes nothing for them.
Answered Answer(const Bytes& request, const StunAnswerContext& context = Ipv4Context())
{
    Answered answered{};
    StunRequest parsed;
    answered.verdict = CheckStunRequest(request.data(), request.size(), &parsed);
    // The buffer starts at the full size that the responder may use and is cut to the written
    // length afterwards. A response of length 0 therefore leaves bytes empty, which the verdict
    // tests rely on.
    answered.bytes.assign(kStunAnswerBufferSize, 0);
    answered.response = AnswerStunRequest(answered.verdict, parsed, context, answered.bytes.data(),
                                          answered.bytes.size());
    answered.bytes.resize(answered.response.length);
    return answered;
}

// Golden bytes are compared as text so that a mismatch prints two readable strings. Each byte
// gives two lowercase digits, high half first: 0x0d becomes "0d", so digit positions still map to
// byte offsets.
std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// Every request made here carries kTransaction, which lets the golden answers hold the transaction
// ID as constants. With fingerprint set, the builder puts FINGERPRINT last, so its value is the
// final 4 bytes of the message; VerdictCases cuts it out from there.
Bytes Request(const std::vector<stun_wire::Attribute>& attributes = {}, bool fingerprint = false)
{
    return stun_wire::Message(stun_wire::kBindingRequest, kTransaction, attributes, fingerprint);
}

// The size adds up as a 20-byte header and three attributes of 12 bytes, 4 of type and length and
// 8 of value: 20 + 36 = 56. The length field holds 36 (0x24), as it leaves out the header. The
// port 32853 is 0x8055, and 0x8055 XOR 0x2112 gives 0xa147.
TEST(StunResponderGolden, AnswersABindingRequestWithTheThreeAddressesOfRfc5780)
{
    const Answered answered = Answer(Request());
    ASSERT_EQ(answered.verdict, StunVerdict::kAnswer);
    ASSERT_EQ(answered.response.verdict, Verdict::kAnswer);
    EXPECT_EQ(answered.response.route, AnswerRoute::kSameSocket);
    // Port 0 means that the request named no port of its own, so the answer goes to the port that
    // the request came from.
    EXPECT_EQ(answered.response.port, 0);
    const Bytes expected = {
        0x01, 0x01, 0x00, 0x24,  // Binding success response, 36 bytes of attributes
        0x21, 0x12, 0xa4, 0x42,  // the cookie
        1,    2,    3,    4,    5, 6, 7, 8, 9, 10, 11, 12,  // the request's transaction ID
        0x00, 0x20, 0x00, 0x08,                             // XOR-MAPPED-ADDRESS
        0x00, 0x01, 0xa1, 0x47,                             // IPv4, 32853 XOR 0x2112
        0xe1, 0x12, 0xa6, 0x43,                             // 192.0.2.1 XOR the cookie
        0x80, 0x2b, 0x00, 0x08,                             // RESPONSE-ORIGIN
        0x00, 0x01, 0x0d, 0x96,                             // IPv4, 3478
        0xc6, 0x33, 0x64, 0x01,                             // 198.51.100.1
        0x80, 0x2c, 0x00, 0x08,                             // OTHER-ADDRESS
        0x00, 0x01, 0x0d, 0x97,                             // IPv4, 3479
        0xc6, 0x33, 0x64, 0x02,                             // 198.51.100.2
    };
    EXPECT_EQ(Hex(answered.bytes), Hex(expected));
    EXPECT_EQ(answered.bytes.size(), 56u);
}

// The sender's address is XORed with the cookie in its first 4 bytes and with the transaction ID
// in the other 12: 0x20 XOR 0x21 is 0x01, and the fifth byte, 0x12 XOR 1, is 0x13. The size is 20
// + 3 * 24 + 8 = 100, and the length field, 80, already counts the FINGERPRINT.
TEST(StunResponderGolden, AnswersOverIpv6WithTheFingerprintItWasSent)
{
    const Answered answered = Answer(Request({}, true), Ipv6Context());
    ASSERT_EQ(answered.verdict, StunVerdict::kAnswer);
    const Bytes expected = {
        0x01, 0x01, 0x00, 0x50,                 // Binding success response, 80 bytes of attributes
        0x21, 0x12, 0xa4, 0x42,                 // the cookie
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,  // transaction ID
        0x00, 0x20, 0x00, 0x14,                 // XOR-MAPPED-ADDRESS, 20 bytes
        0x00, 0x02, 0xa1, 0x47,                 // IPv6, 32853 XOR 0x2112
        // 2001:db8:1234:5678:11:2233:4455:6677 XOR the cookie and the ID
        0x01, 0x13, 0xa9, 0xfa, 0x13, 0x36, 0x55, 0x7c, 0x05, 0x17, 0x25, 0x3b, 0x4d, 0x5f, 0x6d,
        0x7b,                                                        //
        0x80, 0x2b, 0x00, 0x14,                                      // RESPONSE-ORIGIN
        0x00, 0x02, 0x0d, 0x96,                                      // IPv6, 3478
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 2001:db8::1
        0x80, 0x2c, 0x00, 0x14,                                      // OTHER-ADDRESS
        0x00, 0x02, 0x0d, 0x97,                                      // IPv6, 3479
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,  // 2001:db8::2
        0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT
    };
    // The expected bytes stop after FINGERPRINT's type and length, so the answer must be 4 bytes
    // longer. This is an ASSERT because the next line steps back 4 bytes from the end, which needs
    // an answer at least that long.
    ASSERT_EQ(answered.bytes.size(), expected.size() + 4);
    EXPECT_EQ(Hex(Bytes(answered.bytes.begin(), answered.bytes.end() - 4)), Hex(expected));
    // Its value, computed apart from the codec.
    EXPECT_TRUE(stun_wire::Parse(answered.bytes).fingerprintValid);
    EXPECT_EQ(answered.bytes.size(), 100u);
}

// An answer to a client without the cookie uses the older attribute types 0x0001, 0x0004 and
// 0x0005, and the mapped address is written plainly: port 0x8055 here, where the cookie client got
// 0xa147.
TEST(StunResponderGolden, AnswersAnRfc3489ClientInItsOwnTerms)
{
    // The first four bytes differ from the cookie, and this alone marks the request as an RFC 3489
    // one. They belong to the ID and must come back unchanged.
    const Bytes transaction = {0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Answered answered =
        Answer(stun_wire::Message(stun_wire::kBindingRequest, transaction, {}));
    ASSERT_EQ(answered.verdict, StunVerdict::kAnswer);
    const Bytes expected = {
        0x01, 0x01, 0x00, 0x24,  // Binding response, 36 bytes of attributes
        0x55, 0x66, 0x77, 0x88,  // no cookie: the 128-bit transaction ID, echoed whole
        1,    2,    3,    4,    5, 6, 7, 8, 9, 10, 11, 12,  //
        0x00, 0x01, 0x00, 0x08,                             // MAPPED-ADDRESS
        0x00, 0x01, 0x80, 0x55,                             // IPv4, 32853
        0xc0, 0x00, 0x02, 0x01,                             // 192.0.2.1
        0x00, 0x04, 0x00, 0x08,                             // SOURCE-ADDRESS
        0x00, 0x01, 0x0d, 0x96,                             // IPv4, 3478
        0xc6, 0x33, 0x64, 0x01,                             // 198.51.100.1
        0x00, 0x05, 0x00, 0x08,                             // CHANGED-ADDRESS
        0x00, 0x01, 0x0d, 0x97,                             // IPv4, 3479
        0xc6, 0x33, 0x64, 0x02,                             // 198.51.100.2
    };
    EXPECT_EQ(Hex(answered.bytes), Hex(expected));
}

// The error code is split into hundreds and remainder: 4 and 0x14 (20) make 420.
// UNKNOWN-ATTRIBUTES states a length of 2, without its padding, while the message length counts
// the padding: 8 + 8 = 16. The type 0x7f00 is below 0x8000, the range that a receiver must
// understand; 0x8042 in VerdictCases is above it and gets an ordinary answer.
TEST(StunResponderGolden, RefusesAnUnknownComprehensionRequiredAttributeWith420)
{
    const Answered answered = Answer(Request({{0x7f00, {}}}));
    ASSERT_EQ(answered.verdict, StunVerdict::kUnknownAttribute);
    ASSERT_EQ(answered.response.verdict, Verdict::kAnswer);
    const Bytes expected = {
        0x01, 0x11, 0x00, 0x10,  // Binding error response, 16 bytes of attributes
        0x21, 0x12, 0xa4, 0x42,  // the cookie
        1,    2,    3,    4,    5, 6, 7, 8, 9, 10, 11, 12,  // transaction ID
        0x00, 0x09, 0x00, 0x04,                             // ERROR-CODE, no reason phrase
        0x00, 0x00, 0x04, 0x14,                             // 420
        0x00, 0x0a, 0x00, 0x02,                             // UNKNOWN-ATTRIBUTES, one type
        0x7f, 0x00, 0x00, 0x00,                             // 0x7f00, padding
    };
    EXPECT_EQ(Hex(answered.bytes), Hex(expected));
}

// Each of the two attributes is accepted alone, as the tests of padding and of RESPONSE-PORT show;
// it is the pair that is refused. The named port 40001 must not leak into the refusal, hence the
// check that the response's port is 0.
TEST(StunResponderGolden, RefusesPaddingSentToAnotherPortWith400)
{
    const Answered answered =
        Answer(Request({{stun_wire::kPadding, Bytes(8, 0)},
                        {stun_wire::kResponsePort, stun_wire::PortValue(40001)}}));
    ASSERT_EQ(answered.verdict, StunVerdict::kBadRequest);
    EXPECT_EQ(answered.response.port, 0) << "an error goes back the way the request came";
    const Bytes expected = {
        0x01, 0x11, 0x00, 0x08,  // Binding error response, 8 bytes of attributes
        0x21, 0x12, 0xa4, 0x42,  // the cookie
        1,    2,    3,    4,    5, 6, 7, 8, 9, 10, 11, 12,  // transaction ID
        0x00, 0x09, 0x00, 0x04,                             // ERROR-CODE, no reason phrase
        0x00, 0x00, 0x04, 0x00,                             // 400
    };
    EXPECT_EQ(Hex(answered.bytes), Hex(expected));
}

// Bit 0x02 asks for the other port and bit 0x04 for the other address, so 0x06 asks for both. 0xF9
// has exactly those two bits clear in its byte, which shows that the remaining bits have no effect
// on the route.
TEST(StunResponder, RoutesEachChangeRequestToItsSocket)
{
    struct Case {
        uint32_t flags;
        AnswerRoute route;
    };
    const Case cases[] = {{0x00, AnswerRoute::kSameSocket},
                          {0x02, AnswerRoute::kSameAddressOtherPort},
                          {0x04, AnswerRoute::kOtherAddressSamePort},
                          {0x06, AnswerRoute::kOtherAddressOtherPort},
                          {0xF9, AnswerRoute::kSameSocket}};  // every other bit
    for (const Case& c : cases) {
        const Answered answered =
            Answer(Request({{stun_wire::kChangeRequest, stun_wire::ChangeFlags(c.flags)}}));
        ASSERT_EQ(answered.verdict, StunVerdict::kAnswer) << c.flags;
        EXPECT_EQ(answered.response.route, c.route) << c.flags;
        // 28 bytes in, 56 out: the change does not show in the answer.
        EXPECT_EQ(answered.bytes.size(), 56u) << c.flags;
    }
}

// The second value is the bare two-byte port, 0x9c41 = 40001, and must be read the same way as the
// one PortValue builds. VerdictCases holds the refused forms: port 0 and a value of 3 bytes.
TEST(StunResponder, SendsToThePortThatResponsePortNamesAtTheSameAddress)
{
    for (const Bytes& value : {stun_wire::PortValue(40001), Bytes{0x9c, 0x41}}) {
        const Answered answered = Answer(Request({{stun_wire::kResponsePort, value}}));
        ASSERT_EQ(answered.verdict, StunVerdict::kAnswer);
        EXPECT_EQ(answered.response.port, 40001);
        const stun_wire::Parsed parsed = stun_wire::Parse(answered.bytes);
        const stun_wire::Attribute* mapped = stun_wire::Find(parsed, stun_wire::kXorMappedAddress);
        ASSERT_NE(mapped, nullptr);
        // The mapped address is still where the request came from.
        EXPECT_EQ(stun_wire::AddressText(*mapped, parsed.transaction), "192.0.2.1:32853");
    }
}

// RFC 5780's PADDING, but to the request's own size: a padded answer is
// fragmented where its request was, and never larger than it.
TEST(StunResponder, PadsAnAnswerToTheSizeOfItsRequest)
{
    struct Case {
        std::size_t padding;  // in the request
        bool fingerprint;
        std::size_t answer;
    };
    // A request is 24 bytes plus its padding, and 8 more with FINGERPRINT: 1500 gives 1524 or
    // 1532. The answer needs 56 bytes for its addresses and 4 for PADDING's header, so a 64-byte
    // request leaves 4 bytes of padding. With padding 0 the request is 24 bytes and the answer is
    // 60, or 68 with FINGERPRINT.
    const Case cases[] = {
        {1500, false, 1524},  // coturn's natdiscovery -P
        {1500, true, 1532},
        {2024, false, 2048},  // the largest request taken
        {40, false, 64},
        {0, false, 60},  // too small to fill: the answer's own attributes, and an empty PADDING
        {0, true, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padding);
        const Bytes request =
            Request({{stun_wire::kPadding, Bytes(c.padding, 0xEE)}}, c.fingerprint);
        const Answered answered = Answer(request);
        ASSERT_EQ(answered.verdict, StunVerdict::kAnswer);
        EXPECT_EQ(answered.bytes.size(), c.answer);
        // 68 is the size of an answer with an empty PADDING and a FINGERPRINT, the least that such
        // an answer can take. Below that the answer may outgrow its request; above it, it may not.
        EXPECT_LE(answered.bytes.size(), std::max<std::size_t>(request.size(), 68));
        const stun_wire::Parsed parsed = stun_wire::Parse(answered.bytes);
        ASSERT_TRUE(parsed.ok);
        // The order is checked as well as the set: PADDING has to come before FINGERPRINT, which
        // must end the message or its receiver would reject it.
        const std::vector<uint16_t> expected =
            c.fingerprint
                ? std::vector<uint16_t>{stun_wire::kXorMappedAddress, stun_wire::kResponseOrigin,
                                        stun_wire::kOtherAddress, stun_wire::kPadding,
                                        stun_wire::kFingerprint}
                : std::vector<uint16_t>{stun_wire::kXorMappedAddress, stun_wire::kResponseOrigin,
                                        stun_wire::kOtherAddress, stun_wire::kPadding};
        EXPECT_EQ(stun_wire::TypesOf(parsed), expected);
        EXPECT_EQ(parsed.fingerprintValid, c.fingerprint);
    }
}

// The two requests get a success and a 420, so the name is checked in both kinds of answer. The
// same requests are then answered under the default context, which sets no software, and must show
// no SOFTWARE at all.
TEST(StunResponder, NamesItselfOnlyWhenAskedTo)
{
    StunAnswerContext context = Ipv4Context();
    const std::string software = "natwick-server 0.1.0";
    // The context holds a bare pointer and a length, so the string must outlive every answer made
    // with this context. No terminator is written: the value is compared with exactly the string's
    // characters.
    context.software = reinterpret_cast<const uint8_t*>(software.data());
    context.softwareLength = software.size();
    for (const Bytes& request : {Request(), Request({{0x7f01, {}}})}) {
        const Answered answered = Answer(request, context);
        const stun_wire::Parsed parsed = stun_wire::Parse(answered.bytes);
        const stun_wire::Attribute* named = stun_wire::Find(parsed, stun_wire::kSoftware);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(std::string(named->value.begin(), named->value.end()), software);
        EXPECT_EQ(stun_wire::Find(stun_wire::Parse(Answer(request).bytes), stun_wire::kSoftware),
                  nullptr);
    }
}

// A 420 lists each unknown type once, at most kStunMaxListedUnknown of them.
TEST(StunResponder, ListsEachUnknownAttributeOnce)
{
    // The request has 40 distinct types, 0x7000 to 0x7027, each followed by 0x7000 again. Without
    // the removal of duplicates the list would begin 0x7000, 0x7000, 0x7001; with it, entry i is
    // 0x7000 + i. The test needs kStunMaxListedUnknown to be at most 40, or the list could not
    // fill up.
    std::vector<stun_wire::Attribute> attributes;
    for (uint16_t type = 0x7000; type < 0x7000 + 40; ++type) {
        attributes.push_back({type, {}});
        attributes.push_back({0x7000, {1}});
    }
    const Answered answered = Answer(Request(attributes));
    ASSERT_EQ(answered.verdict, StunVerdict::kUnknownAttribute);
    const stun_wire::Parsed parsed = stun_wire::Parse(answered.bytes);
    const stun_wire::Attribute* unknown = stun_wire::Find(parsed, stun_wire::kUnknownAttributes);
    ASSERT_NE(unknown, nullptr);
    ASSERT_EQ(unknown->value.size(), 2 * kStunMaxListedUnknown);
    for (std::size_t i = 0; i < kStunMaxListedUnknown; ++i) {
        EXPECT_EQ((unknown->value[2 * i] << 8) | unknown->value[2 * i + 1], 0x7000 + i);
    }
}

// One row of the verdict table. The name also becomes part of the test's name, so names must stay
// distinct after their punctuation is replaced. In rows where stun is false the test returns
// before it looks at verdict, and the kLength there is a filler.
struct VerdictCase {
    const char* name;
    Bytes datagram;
    bool stun;            // IsStunDatagram takes it
    StunVerdict verdict;  // when it does
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VerdictCase. It makes a failure show the row's name in place of a dump of the struct's bytes.
void PrintTo(const VerdictCase& verdictCase, std::ostream* out)
{
    *out << verdictCase.name;
}

// Works on its own copy, so withFingerprint can be the source of several rows. Offset 3 is the low
// byte of the message length, and 23 that of the first attribute's length. An offset outside the
// datagram throws, through at().
Bytes Changed(Bytes datagram, std::size_t offset, uint8_t value)
{
    datagram.at(offset) = value;
    return datagram;
}

Bytes Message(uint16_t type, const std::vector<stun_wire::Attribute>& attributes = {})
{
    return stun_wire::Message(type, kTransaction, attributes);
}

// Builds the rows from valid messages with one thing altered where possible, so that a row points
// to a single check. The order of checks matters when adding a row: a message that breaks two
// rules gets the verdict of whichever is tested first.
std::vector<VerdictCase> VerdictCases()
{
    const Bytes withFingerprint = Request({}, true);
    // Takes the 4-byte value from a valid request and puts SOFTWARE behind it, which breaks the
    // rule that FINGERPRINT ends the message.
    const Bytes fingerprintFirst =
        Message(stun_wire::kBindingRequest,
                {{stun_wire::kFingerprint, Bytes(withFingerprint.end() - 4, withFingerprint.end())},
                 {stun_wire::kSoftware, {'x'}}});
    // One byte more than the header's length field admits. Without the cookie, such a datagram is
    // not taken for STUN at all, whereas a cookie message with a wrong length is taken and gets
    // kLength.
    Bytes classicLonger = stun_wire::BindingRequest(3, {}, false, true);
    classicLonger.push_back(0);
    Bytes overrun = Request({{stun_wire::kSoftware, Bytes(4, 'x')}});
    // The value starts at offset 24 and the message ends at 28, so a length of 9 reaches to 33.
    // The message's own length stays correct, and the verdict is therefore kAttribute and not
    // kLength.
    overrun[23] = 9;  // SOFTWARE's length, 5 past the end
    const Bytes header = Request();
    Bytes wire = wire::Framed(wire::Header{}, "<Request/>");
    // Offset 4 is where a STUN message has the first byte of its cookie, 0x21. The row shows that
    // this likeness does not draw a natwick request into STUN.
    wire[4] = 0x21;  // natwick's magic, whatever follows it
    // Some sizes behind the rows: padding of 2028 makes 20 + 4 + 2028 = 2052 bytes, one word over
    // the 2048 that the padding test still gets answered. Attributes behind MESSAGE-INTEGRITY are
    // passed over, so 0x0042 is answered there but refused when it stands alone.
    return {
        {"header alone", Request(), true, StunVerdict::kAnswer},
        {"classic header", stun_wire::BindingRequest(3, {}, false, true), true,
         StunVerdict::kAnswer},
        {"fingerprint", withFingerprint, true, StunVerdict::kAnswer},
        {"length not a multiple of 4", Changed(Request({{stun_wire::kSoftware, {'a', 'b'}}}), 3, 6),
         true, StunVerdict::kLength},
        {"length one word short", Changed(Request({{stun_wire::kSoftware, {'a'}}}), 3, 4), true,
         StunVerdict::kLength},
        {"length past the datagram", Changed(Request(), 3, 4), true, StunVerdict::kLength},
        {"over the largest size", Request({{stun_wire::kPadding, Bytes(2028, 0)}}), true,
         StunVerdict::kLength},
        {"classic with a byte too many", classicLonger, false, StunVerdict::kLength},
        {"an attribute past the end", overrun, true, StunVerdict::kAttribute},
        {"an attribute longer than the message",
         Changed(Request({{stun_wire::kSoftware, {}}}), 23, 0x10), true, StunVerdict::kAttribute},
        {"fingerprint wrong", Changed(withFingerprint, 27, withFingerprint[27] ^ 1), true,
         StunVerdict::kFingerprint},
        {"fingerprint not last", fingerprintFirst, true, StunVerdict::kFingerprint},
        {"fingerprint of 2 bytes", Request({{stun_wire::kFingerprint, {0, 0}}}), true,
         StunVerdict::kFingerprint},
        {"unknown comprehension-required", Request({{0x0042, {}}}), true,
         StunVerdict::kUnknownAttribute},
        {"response-address", Request({{stun_wire::kResponseAddress, Bytes(8, 1)}}), true,
         StunVerdict::kUnknownAttribute},
        {"classic response-address",
         stun_wire::BindingRequest(4, {{stun_wire::kResponseAddress, Bytes(8, 1)}}, false, true),
         true, StunVerdict::kUnknownAttribute},
        {"unknown comprehension-optional", Request({{0x8042, {1, 2, 3}}}), true,
         StunVerdict::kAnswer},
        {"username and message-integrity",
         Request({{stun_wire::kUsername, {'u'}}, {stun_wire::kMessageIntegrity, Bytes(20, 7)}}),
         true, StunVerdict::kAnswer},
        {"unknown behind message-integrity",
         Request({{stun_wire::kMessageIntegrity, Bytes(20, 7)}, {0x0042, {}}}), true,
         StunVerdict::kAnswer},
        {"change-request of 2 bytes", Request({{stun_wire::kChangeRequest, {0, 4}}}), true,
         StunVerdict::kBadRequest},
        {"response-port 0", Request({{stun_wire::kResponsePort, stun_wire::PortValue(0)}}), true,
         StunVerdict::kBadRequest},
        {"response-port of 3 bytes", Request({{stun_wire::kResponsePort, {1, 2, 3}}}), true,
         StunVerdict::kBadRequest},
        {"padding with response-port",
         Request({{stun_wire::kPadding, {}}, {stun_wire::kResponsePort, stun_wire::PortValue(9)}}),
         true, StunVerdict::kBadRequest},
        {"success response", Message(stun_wire::kBindingSuccess), true, StunVerdict::kClass},
        {"error response", Message(stun_wire::kBindingError), true, StunVerdict::kClass},
        {"indication", Message(stun_wire::kBindingIndication), true, StunVerdict::kClass},
        {"allocate", Message(stun_wire::kAllocateRequest), true, StunVerdict::kMethod},
        {"19 bytes", Bytes(header.begin(), header.end() - 1), false, StunVerdict::kLength},
        {"first bit set", Changed(Request(), 0, 0x80), false, StunVerdict::kLength},
        {"second bit set", Changed(Request(), 0, 0x40), false, StunVerdict::kLength},
        {"natwick's request", wire, false, StunVerdict::kLength},
    };
}

class StunResponderVerdict : public ::testing::TestWithParam<VerdictCase> {};

// Checks a row in two stages, as a datagram meets them: first whether it counts as STUN, then the
// verdict and what the responder makes of it.
TEST_P(StunResponderVerdict, GivesEachMessageItsVerdict)
{
    const VerdictCase& c = GetParam();
    ASSERT_EQ(IsStunDatagram(c.datagram.data(), c.datagram.size()), c.stun);
    if (!c.stun) {
        return;
    }
    const Answered answered = Answer(c.datagram);
    EXPECT_EQ(answered.verdict, c.verdict) << StunVerdictName(answered.verdict);
    // A verdict that earns no answer must leave nothing to send: a response verdict of
    // kAmplification and a length of 0, which Answer turns into empty bytes.
    if (!StunVerdictAnswers(c.verdict)) {
        EXPECT_EQ(answered.response.verdict, Verdict::kAmplification);
        EXPECT_EQ(answered.bytes.size(), 0u);
        return;
    }
    // Every answer is a well-formed message of the request's transaction.
    const stun_wire::Parsed parsed = stun_wire::Parse(answered.bytes);
    ASSERT_TRUE(parsed.ok);
    // Bytes 4 to 19 are compared whole, so the check holds for cookie messages and for classic
    // ones, whose ID fills all 16. The datagram has at least these 20 bytes, because shorter ones
    // are not taken for STUN.
    EXPECT_EQ(parsed.transaction, Bytes(c.datagram.begin() + 4, c.datagram.begin() + 20));
    EXPECT_EQ(parsed.type, c.verdict == StunVerdict::kAnswer ? stun_wire::kBindingSuccess
                                                             : stun_wire::kBindingError);
}

INSTANTIATE_TEST_SUITE_P(Messages, StunResponderVerdict, ::testing::ValuesIn(VerdictCases()),
                         [](const auto& testCase) {
                             // GoogleTest does not accept spaces or punctuation in a parameter
                             // name, so "response-port 0" becomes "response_port_0". Two rows that
                             // differ only in punctuation would collide.
                             std::string name = testCase.param.name;
                             for (char& c : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Naming reads the message's type and not its verdict, so kinds that get no answer are named too.
// A Binding request has the bare method name, other classes add a suffix, and a method without a
// name is given by number: Allocate is method 3.
TEST(StunResponder, NamesEachKindOfMessageForTheLog)
{
    struct Case {
        uint16_t type;
        const char* name;
    };
    const Case cases[] = {{stun_wire::kBindingRequest, "binding"},
                          {stun_wire::kBindingIndication, "binding-indication"},
                          {stun_wire::kBindingSuccess, "binding-success"},
                          {stun_wire::kBindingError, "binding-error"},
                          {stun_wire::kAllocateRequest, "method-3-request"}};
    for (const Case& c : cases) {
        const Bytes message = Message(c.type);
        char text[32];
        NameStunRequest(message.data(), message.size(), text, sizeof text);
        EXPECT_STREQ(text, c.name);
    }
}

}  // namespace
