// The report library's sends, waits and receives, and the matching of what
// it receives to what it sent.
#include "report/wire.h"

#include <cstddef>
#include <cstring>

#include "osal_random.h"
#include "osal_record.h"
#include "protocol/delayed_request.h"
#include "protocol/framing.h"
#include "report/stun_answer.h"

std::atomic<uint16_t> g_reportSequence{1};

bool SocketReadable(OSAL_Socket socket)
{
    OSAL_SocketSet one;
    OSAL_SocketSetZero(&one);
    OSAL_SocketSetAdd(&one, socket);
    // A limit of zero turns the select into a poll. A select that fails gives a negative value and
    // so reads as "nothing waits", which ends the socket's turn in ReceivePass.
    const OSAL_TimeVal now{0, 0};
    return OSAL_Select(0, &one, nullptr, nullptr, &now) > 0;
}

namespace {

// CHANGE-REQUEST's flags for a change command (RFC 5780 §7.2), none for a
// mapping request.
uint32_t ChangeFlags(uint32_t command)
{
    if (command == NAT_CMD_CHANGE_IP_PORT_REQ) {
        return stun::kChangeIp | stun::kChangePort;
    }
    return command == NAT_CMD_CHANGE_PORT_REQ ? stun::kChangePort : 0;
}

// A Binding request with a fresh transaction ID, recorded in *copy; 0 when
// the random source failed, and then nothing may be sent: a guessable ID is
// what the random one is there to prevent.
int32_t FrameStunCopy(const CopyRequest& request, uint8_t* datagram, CopyRecord* copy)
{
    // A STUN copy is matched by its transaction ID, so its sequence has no use and is set to 0
    // instead of keeping an old value.
    copy->sequence = 0;
    if (!OSAL_FillRandom(copy->transaction, sizeof copy->transaction)) {
        return 0;
    }
    const StunAsk ask{ChangeFlags(request.command), request.responsePort};
    return static_cast<int32_t>(
        FrameStunRequest(copy->transaction, ask, datagram, NAT_MSG_BUFFER_SIZE));
}

}  // namespace

void SendCopy(OSAL_Socket socket, const OSAL_Inet_Addr& destination, const CopyRequest& request,
              uint64_t now, CopyRecord* copy)
{
    uint8_t datagram[NAT_MSG_BUFFER_SIZE];
    int32_t length = 0;
    // The record is reset before framing and sending, so a copy whose send fails still has its
    // send time and counts as unanswered.
    copy->sentMicros = now;
    copy->answeredMicros = 0;
    if (request.protocol == WireProtocol::kStun) {
        length = FrameStunCopy(request, datagram, copy);
        // A length of 0 means that nothing was framed, and the || then skips the send. A send that
        // takes fewer bytes than the whole datagram counts as failed too.
        copy->sendFailed =
            length == 0 || OSAL_SendTo(socket, datagram, length, &destination) != length;
        return;
    }
    // Both packers get the address of the shared counter, so delayed and plain requests draw their
    // sequences from one series. The sequence used is kept in the copy, because MatchAnswer looks
    // for it in each answer.
    copy->sequence = request.command == NAT_CMD_DELAYED_MAPPING_REQ
                         ? PackDelayedMappingReq(request.delaySeconds, request.token,
                                                 &g_reportSequence, datagram, &length)
                         : PackRequest(request.command, "", &g_reportSequence, datagram, &length);
    copy->sendFailed = OSAL_SendTo(socket, datagram, length, &destination) != length;
}

int WaitReadable(const WireSockets& sockets, uint64_t now, uint64_t until)
{
    OSAL_SocketSet all;
    OSAL_SocketSetZero(&all);
    for (int socket = 0; socket < sockets.count; ++socket) {
        OSAL_SocketSetAdd(&all, sockets.handles[socket]);
    }
    // The times are unsigned: without this test a moment already past would wrap round to a huge
    // wait. With it, a late caller gets a plain poll.
    const uint64_t left = until > now ? until - now : 0;
    // The limit is split into whole seconds and the rest: 2,500,000 microseconds left become 2 s
    // and 500,000 us.
    const OSAL_TimeVal limit{static_cast<int32_t>(left / kMicrosPerSecond),
                             static_cast<int32_t>(left % kMicrosPerSecond)};
    return OSAL_Select(0, &all, nullptr, nullptr, &limit);
}

bool ReadReportedMapping(const uint8_t* answer, int32_t length, NatMappedAddress* mapping)
{
    // The port is looked at only after the read succeeded. An answer with port 0 has therefore
    // filled *mapping although the result is false, so callers must go by the result.
    return ReadAnswerMapping(answer, length, mapping) == 1 && mapping->port != 0;
}

namespace {

// A STUN address as the system writes its numeric text, with its family;
// false when the system writes none.
bool WriteStunAddress(const stun::Address& address, NatMappedAddress* text, int* family)
{
    OSAL_Inet_Addr record;
    sockaddr_storage system{};
    socklen_t length = 0;
    // The address bytes are copied as they stand, in network order, while the port is held in host
    // order and needs htons. Building a typed sockaddr and copying it with memcpy avoids writing
    // to the storage through a pointer of another type.
    if (address.family == stun::kFamilyIpv4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        std::memcpy(&system, &v4, sizeof v4);
        length = sizeof v4;
        *family = AF_INET;
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        std::memcpy(&system, &v6, sizeof v6);
        length = sizeof v6;
        *family = AF_INET6;
    }
    osal_record::StoreAddress(system, length, &record);
    text->port = address.port;
    return OSAL_GetAddrString(&record, text->address, sizeof text->address) == 0;
}

AnswerReading ReadStun(const uint8_t* answer, int32_t length)
{
    // The reading starts as kUnreadable and becomes kAnswer only in the last step. Each early
    // return below thus leaves an answer that the run drops, even if its mapping is already filled
    // in.
    AnswerReading reading;
    const StunAnswer stunAnswer = ReadStunAnswer(answer, static_cast<std::size_t>(length));
    if (stunAnswer.kind == StunAnswerKind::kError) {
        reading.kind = AnswerReading::Kind::kRefused;
        reading.errorCode = stunAnswer.errorCode;
        return reading;
    }
    int family = 0;
    if (stunAnswer.kind != StunAnswerKind::kMapping ||
        !WriteStunAddress(stunAnswer.mapping, &reading.mapping, &family)) {
        return reading;
    }
    // An other address that is named but cannot be written makes the whole answer unreadable; the
    // mapping alone is not enough.
    if (stunAnswer.otherSource != StunOtherSource::kNone &&
        !WriteStunAddress(stunAnswer.other, &reading.other, &reading.otherFamily)) {
        return reading;
    }
    reading.otherSource = static_cast<int>(stunAnswer.otherSource);
    reading.kind = AnswerReading::Kind::kAnswer;
    return reading;
}

}  // namespace

AnswerReading ReadAnswer(WireProtocol protocol, const uint8_t* answer, int32_t length,
                         bool readsMapping)
{
    if (protocol == WireProtocol::kStun) {
        return ReadStun(answer, length);
    }
    AnswerReading reading;
    // When the test reads no mapping, the answer's body is not looked at and reading.mapping stays
    // zeroed.
    if (!readsMapping || ReadReportedMapping(answer, length, &reading.mapping)) {
        reading.kind = AnswerReading::Kind::kAnswer;
    }
    return reading;
}

namespace {

// The family, address and port of a record; false for a family of neither
// kind.
struct EndpointParts {
    int family = 0;
    // Zeroed at the start, so an IPv4 address leaves the last 12 bytes 0 and ComesFrom can compare
    // all 16 bytes for either family.
    uint8_t address[16] = {};
    uint16_t port = 0;  // network order, as in the record
};

bool PartsOf(const OSAL_Inet_Addr& record, EndpointParts* parts)
{
    parts->family = osal_record::FamilyOf(&record);
    if (parts->family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, record.Data(), sizeof v4);
        std::memcpy(parts->address, &v4.sin_addr, sizeof v4.sin_addr);
        parts->port = v4.sin_port;
        return true;
    }
    if (parts->family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, record.Data(), sizeof v6);
        std::memcpy(parts->address, &v6.sin6_addr, sizeof v6.sin6_addr);
        parts->port = v6.sin6_port;
        return true;
    }
    return false;
}

}  // namespace

bool ComesFrom(const OSAL_Inet_Addr& sender, const AnswerSource& source)
{
    if (source.rule == AnswerSource::Rule::kAnySender) {
        return true;
    }
    EndpointParts from;
    EndpointParts route;
    // The families must agree as well as the bytes, so an IPv4 endpoint does not match its
    // IPv4-mapped IPv6 form. A record that has neither family matches nothing under these two
    // rules.
    if (!PartsOf(sender, &from) || !PartsOf(source.endpoint, &route) ||
        from.family != route.family ||
        std::memcmp(from.address, route.address, sizeof from.address) != 0) {
        return false;
    }
    // Both ports are in network order, so they compare without conversion. For a route at port
    // 3478, kEndpoint accepts a sender at 3478 only, and kAddressOtherPort accepts 3479 but not
    // 3478.
    return source.rule == AnswerSource::Rule::kEndpoint ? from.port == route.port
                                                        : from.port != route.port;
}

AnswerMatch MatchAnswer(const Arrival& arrival, const AwaitedAnswers& awaited)
{
    AnswerMatch match;
    // This check comes before any byte is read: it rejects failed and empty receives, and keeps
    // the length passed on within the receive buffer.
    if (arrival.received <= 0 || arrival.received > static_cast<int32_t>(NAT_MSG_BUFFER_SIZE)) {
        return match;
    }
    const std::size_t length = static_cast<std::size_t>(arrival.received);
    for (int t = 0; t < awaited.count; ++t) {
        const AwaitedAnswer& test = awaited.tests[t];
        if (test.receiver != arrival.socket) {
            continue;
        }
        for (int i = 0; i < test.copyCount; ++i) {
            const bool carries =
                test.protocol == WireProtocol::kStun
                    ? CarriesTransaction(arrival.datagram, length, test.copies[i].transaction)
                    : CarriesSequence(arrival.datagram, length, test.copies[i].sequence,
                                      test.answerCommand);
            if (!carries) {
                continue;
            }
            // The test and copy are filled in for a foreign datagram too, so that the sink can
            // tell which test it was aimed at. Found() therefore has to look at foreign, not just
            // at the index.
            match.test = t;
            match.copy = i;
            match.foreign = !ComesFrom(arrival.source, test.source);
            if (!match.foreign) {
                match.answer = arrival.datagram;
                match.answerLength = arrival.received;
            }
            // The first copy that fits ends the search, foreign or not: a later test is not tried
            // after a foreign match.
            return match;
        }
    }
    return match;
}

void ReceivePass(const WireSockets& sockets, const ReceiveLimits& limits,
                 const AwaitedAnswers& awaited, AnswerSink* sink)
{
    for (int socket = 0; socket < sockets.count; ++socket) {
        // Readability is asked again before each receive, so that a receive is not started on a
        // socket with nothing waiting. Datagrams that match nothing still count towards perSocket,
        // which bounds the work a flood can cause.
        for (int taken = 0; taken < limits.perSocket && SocketReadable(sockets.handles[socket]);
             ++taken) {
            // This buffer lasts for one turn of the loop, and both arrival.datagram and
            // match.answer point into it. A sink must copy whatever it wants to keep after Take or
            // TakeForeign returns.
            uint8_t datagram[NAT_MSG_BUFFER_SIZE];
            Arrival arrival;
            arrival.datagram = datagram;
            arrival.socket = socket;
            arrival.received = OSAL_RecvFrom(sockets.handles[socket], datagram,
                                             static_cast<int>(sizeof datagram), &arrival.source);
            if (arrival.received < 0) {
                break;
            }
            arrival.micros = OSAL_GetMonotonicMicros();
            const AnswerMatch match = MatchAnswer(arrival, awaited);
            if (match.Found()) {
                sink->Take(arrival, match);
            } else if (match.foreign) {
                sink->TakeForeign(arrival, match);
            }
            // Checked after the datagram is handled, so a pass that starts late still takes one
            // from each readable socket. The break leaves only this socket's loop; the next socket
            // still has its turn.
            if (arrival.micros >= limits.until) {
                break;  // the caller has something due
            }
        }
    }
}
