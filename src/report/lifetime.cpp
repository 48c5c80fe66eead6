// The lifetime measurement on the wire. Every rung's socket asks the server
// for its token (the token request's copy k at k times the spacing, until
// one is answered: the answer gives the socket's mapping and the token that
// proves it receives at its address), and once it has it sends its delayed
// request's copies with the token, the same spacing apart; after that
// nothing is sent, and each socket only listens for its own rung's answers
// until the rung is decided. The control rung's socket also sends mapping
// requests while it has no answer, so that a server which gives no token
// (one that knows only the detection) is told from no server at all.
//
// Over STUN (RFC 5780 §4.6, made parallel) the token request is the rung's
// opening Binding request, whose answer gives the mapping, and the delayed
// request is a probe: a Binding request with RESPONSE-PORT set to the rung's
// public port, sent by the prober (a socket of the measurement's own, never
// a rung's) once the rung's delay has passed since its mapping's answer. The
// server answers it from A:P, which the rung contacted, to the prober's
// public address at that port: the rung's mapping, while it lives.
#include "report/lifetime.h"

#include <cstdio>
#include <cstring>

#include "natwick.h"
#include "osal.h"
#include "osal_record.h"
#include "protocol/delayed_request.h"
#include "protocol/framing.h"
#include "protocol/response_body.h"
#include "report/lifetime_ladder.h"
#include "report/stun_answer.h"
#include "report/wire.h"

using osal_record::MakeNumericAddress;

namespace {

constexpr int kCopies = 3;
constexpr uint64_t kMicrosPerMilli = 1000;
constexpr uint64_t kCopySpacingMicros = 300 * kMicrosPerMilli;
constexpr uint64_t kWaitMicros = NAT_LIFETIME_WAIT_MS * kMicrosPerMilli;
// An answer earlier than its delay by more than this is no delayed answer.
constexpr uint64_t kEarlyToleranceMicros = 250 * kMicrosPerMilli;
// The progress function is promised a call at least every 250 ms, and a
// cancel within them: called every 100 ms, it keeps that promise with room
// for a late wake-up on a loaded host and for the receive pass under way.
constexpr uint64_t kProgressMicros = 100 * kMicrosPerMilli;
constexpr std::size_t kTextSize = 64;
constexpr unsigned kEveryCopyRefused = (1u << kCopies) - 1;

struct Rung {
    uint32_t delaySeconds = 0;
    OSAL_Socket socket = OSAL_INVALID_SOCKET;
    CopyRecord tokenCopies[kCopies];
    int tokenCount = 0;
    bool tokenKnown = false;
    uint64_t token = 0;
    uint64_t tokenMicros = 0;  // when the token came
    CopyRecord mappingCopies[kCopies];
    int mappingCount = 0;
    bool mappingAnswered = false;
    NatMappedAddress mapping{};         // what the first readable answer reported
    CopyRecord delayedCopies[kCopies];  // over STUN: the prober's probes
    int delayedCount = 0;
    bool stun = false;
    int32_t protocol = NAT_PROTOCOL_NONE;  // over STUN: what the opening answer said
    bool openingRefused = false;           // over STUN: an error answered it
    unsigned refusedCopies = 0;            // bit k: the server refused delayed copy k
    bool refused = false;
    RungState state = RungState::kPending;

    // A natwick delayed answer comes the delay after its copy; a STUN probe
    // leaves once the delay has passed, and is answered at once.
    uint64_t DueAt(int copy) const
    {
        return delayedCopies[copy].sentMicros + (stun ? 0 : delaySeconds * kMicrosPerSecond);
    }
    uint64_t LostAt() const { return DueAt(kCopies - 1) + kWaitMicros; }
    // A rung that got no token gives up as a rung does on its delayed copies.
    uint64_t TokenLostAt() const { return tokenCopies[kCopies - 1].sentMicros + kWaitMicros; }
    uint64_t NextDelayedCopyAt() const
    {
        return tokenMicros + (stun ? delaySeconds * kMicrosPerSecond : 0) +
               delayedCount * kCopySpacingMicros;
    }
};

// A rung's tests as matching sees them, on the rung's socket: its token
// request, its mapping request (the control rung's alone) and its delayed
// request; and, over STUN, its probes answered on the prober's socket, which
// shows a server that ignores RESPONSE-PORT.
enum RungTest {
    kTokenTest = 0,
    kMappingTest = 1,
    kDelayedTest = 2,
    kProberTest = 3,
    kTestsPerRung = 4
};

// The rungs' sockets, closed on every way out.
class LifetimeRungs {
public:
    LifetimeRungs() = default;
    ~LifetimeRungs()
    {
        for (int i = 0; i < count; ++i) {
            if (rungs[i].socket != OSAL_INVALID_SOCKET) {
                OSAL_CloseSocket(rungs[i].socket, 0);
            }
        }
    }
    LifetimeRungs(const LifetimeRungs&) = delete;
    LifetimeRungs& operator=(const LifetimeRungs&) = delete;

    Rung rungs[kMaxLifetimeRungs];
    int count = 0;
    uint32_t unreadableAnswers = 0;  // to mapping requests, dropped
    uint32_t foreignAnswers = 0;     // from elsewhere than the server, dropped
    uint32_t errorAnswers = 0;       // STUN error responses
    WireProtocol protocol = WireProtocol::kNatwick;
    OSAL_ScopedSocket prober;  // over STUN: the probes' socket
    // Over STUN: a probe was answered on the prober's socket, or with 420.
    bool noResponsePort = false;
};

struct Endpoints {
    OSAL_Inet_Addr local;
    OSAL_Inet_Addr server;
    int family = 0;
    char localText[kTextSize] = {};
};

int32_t PrepareEndpoints(const LifetimeArguments& arguments, Endpoints* endpoints)
{
    // Local port 0 leaves the choice to the system at bind, so one local address serves every rung
    // with a different port.
    if (!MakeNumericAddress(arguments.localIp, 0, &endpoints->local, &endpoints->family)) {
        return NAT_ERR_LOCAL_RESOLVE;
    }
    int serverFamily = 0;
    if (!MakeNumericAddress(arguments.serverIp, arguments.serverPort, &endpoints->server,
                            &serverFamily)) {
        return NAT_ERR_SERVER1_RESOLVE;
    }
    if (serverFamily != endpoints->family) {
        return NAT_ERR_SERVER1_FAMILY;
    }
    if (OSAL_GetAddrString(&endpoints->local, endpoints->localText, kTextSize) != 0) {
        std::snprintf(endpoints->localText, kTextSize, "%s", arguments.localIp);
    }
    return NAT_OK;
}

int32_t OpenRungs(const LifetimeArguments& arguments, const Endpoints& endpoints,
                  LifetimeRungs* ladder)
{
    uint32_t delays[kMaxLifetimeRungs];
    const int count = BuildLadder(arguments.maxSeconds, delays);
    ladder->protocol = arguments.protocol;
    if (arguments.protocol == WireProtocol::kStun) {
        ladder->prober.Reset(OSAL_CreateSocket(endpoints.family, OSAL_SOCK_DGRAM, 0));
        if (ladder->prober.Get() == OSAL_INVALID_SOCKET) {
            return NAT_ERR_SOCKET;
        }
        if (OSAL_Bind(ladder->prober.Get(), &endpoints.local) == -1) {
            return NAT_ERR_BIND;
        }
    }
    for (int i = 0; i < count; ++i) {
        Rung& rung = ladder->rungs[ladder->count++];
        rung.delaySeconds = delays[i];
        rung.stun = arguments.protocol == WireProtocol::kStun;
        rung.socket = OSAL_CreateSocket(endpoints.family, OSAL_SOCK_DGRAM, 0);
        if (rung.socket == OSAL_INVALID_SOCKET) {
            return NAT_ERR_SOCKET;
        }
        if (OSAL_Bind(rung.socket, &endpoints.local) == -1) {
            return NAT_ERR_BIND;
        }
    }
    return NAT_OK;
}

// Copy k of every rung's token request while it has no token, and of the
// control rung's mapping request while it has no mapping.
void SendTokenCopies(LifetimeRungs* ladder, const OSAL_Inet_Addr& server)
{
    for (int i = 0; i < ladder->count; ++i) {
        Rung& rung = ladder->rungs[i];
        if (rung.stun) {
            // The opening Binding request: its answer is the mapping.
            if (!rung.tokenKnown) {
                CopyRequest opening{NAT_CMD_MAPPING_REQ};
                opening.protocol = WireProtocol::kStun;
                SendCopy(rung.socket, server, opening, OSAL_GetMonotonicMicros(),
                         &rung.tokenCopies[rung.tokenCount++]);
            }
            continue;
        }
        if (i == 0 && !rung.mappingAnswered) {
            SendCopy(rung.socket, server, CopyRequest{NAT_CMD_MAPPING_REQ},
                     OSAL_GetMonotonicMicros(), &rung.mappingCopies[rung.mappingCount++]);
        }
        if (!rung.tokenKnown) {
            SendCopy(rung.socket, server, CopyRequest{NAT_CMD_DELAYED_MAPPING_REQ, 0},
                     OSAL_GetMonotonicMicros(), &rung.tokenCopies[rung.tokenCount++]);
        }
    }
}

// The delayed copies that are due by now, on every undecided rung that has
// its token: copy k at k times the spacing after the token came.
void SendDelayedCopies(LifetimeRungs* ladder, const OSAL_Inet_Addr& server, uint64_t now)
{
    for (int i = 0; i < ladder->count; ++i) {
        Rung& rung = ladder->rungs[i];
        if (rung.state != RungState::kPending || !rung.tokenKnown) {
            continue;
        }
        while (rung.delayedCount < kCopies && now >= rung.NextDelayedCopyAt()) {
            CopyRequest request{NAT_CMD_DELAYED_MAPPING_REQ, rung.delaySeconds, rung.token};
            OSAL_Socket from = rung.socket;
            if (rung.stun) {
                request = CopyRequest{NAT_CMD_MAPPING_REQ};
                request.protocol = WireProtocol::kStun;
                request.responsePort = rung.mapping.port;
                from = ladder->prober.Get();
            }
            SendCopy(from, server, request, OSAL_GetMonotonicMicros(),
                     &rung.delayedCopies[rung.delayedCount++]);
        }
    }
}

// Files an answer that a rung's socket received: the answer to its token
// request (the token and the mapping) or to the control rung's mapping
// request, a refusal of a delayed copy, or a delayed answer that came no
// earlier than its delay. An answer to a token or mapping request that
// reports no mapping is dropped and counted: the request stays unanswered,
// and is sent again while it may be. One from elsewhere than the server's
// address and port answers nothing, and is counted as foreign.
class RungAnswers : public AnswerSink {
public:
    explicit RungAnswers(LifetimeRungs* ladder) : ladder_(ladder) {}

    void Take(const Arrival& arrival, const AnswerMatch& match) override
    {
        Rung& rung = ladder_->rungs[match.test / kTestsPerRung];
        if (rung.stun) {
            TakeStun(arrival, match, &rung);
            return;
        }
        switch (match.test % kTestsPerRung) {
            case kTokenTest:
                TakeToken(arrival, match, &rung);
                break;
            case kMappingTest:
                TakeMapping(match, &rung);
                break;
            default:
                TakeDelayed(arrival, match, &rung);
                break;
        }
    }

    void TakeForeign(const Arrival& /*arrival*/, const AnswerMatch& /*match*/) override
    {
        ++ladder_->foreignAnswers;
    }

private:
    // Over STUN: the opening answer gives the mapping (and starts the rung's
    // idle time); a probe's answer on the rung decides it; a success on the
    // prober's socket (the server ignored RESPONSE-PORT), or a 420 (it does
    // not know it), shows a server without RESPONSE-PORT; another error
    // refuses the probe's copy wherever it arrives.
    void TakeStun(const Arrival& arrival, const AnswerMatch& match, Rung* rung)
    {
        const AnswerReading reading =
            ReadAnswer(WireProtocol::kStun, match.answer, match.answerLength, true);
        const int test = match.test % kTestsPerRung;
        if (reading.kind == AnswerReading::Kind::kUnreadable) {
            ++ladder_->unreadableAnswers;
            return;
        }
        const bool refused = reading.kind == AnswerReading::Kind::kRefused;
        ladder_->errorAnswers += refused ? 1 : 0;
        if (test != kTokenTest &&
            (refused ? reading.errorCode == stun::kUnknownAttribute : test == kProberTest)) {
            ladder_->noResponsePort = true;
        } else if (test == kTokenTest) {
            TakeOpening(arrival, reading, rung);
        } else if (refused) {
            rung->refusedCopies |= 1u << match.copy;
        } else if (rung->state == RungState::kPending) {
            rung->state = RungState::kAnswered;
        }
    }

    static void TakeOpening(const Arrival& arrival, const AnswerReading& reading, Rung* rung)
    {
        if (reading.kind == AnswerReading::Kind::kRefused) {
            rung->openingRefused = true;
            return;
        }
        if (rung->tokenKnown) {
            return;  // the first answer's mapping stands
        }
        rung->tokenKnown = true;
        rung->tokenMicros = arrival.micros;
        rung->mappingAnswered = true;
        rung->mapping = reading.mapping;
        rung->protocol = reading.otherSource == static_cast<int>(StunOtherSource::kOtherAddress)
                             ? NAT_PROTOCOL_RFC5780
                             : NAT_PROTOCOL_RFC3489;
    }

    // False, counted as unreadable, when the answer reports no mapping.
    bool TakeMapping(const AnswerMatch& match, Rung* rung)
    {
        NatMappedAddress mapping{};
        if (!ReadReportedMapping(match.answer, match.answerLength, &mapping)) {
            ++ladder_->unreadableAnswers;
            return false;
        }
        if (!rung->mappingAnswered) {  // the first answer's mapping stands
            rung->mappingAnswered = true;
            rung->mapping = mapping;
        }
        return true;
    }

    void TakeToken(const Arrival& arrival, const AnswerMatch& match, Rung* rung)
    {
        uint64_t token = 0;
        if (rung->tokenKnown ||
            !ReadAddressToken(match.answer, static_cast<std::size_t>(match.answerLength), &token) ||
            !TakeMapping(match, rung)) {
            return;
        }
        rung->tokenKnown = true;
        rung->token = token;
        rung->tokenMicros = arrival.micros;
    }

    static void TakeDelayed(const Arrival& arrival, const AnswerMatch& match, Rung* rung)
    {
        if (IsDelayedRefusal(match.answer, static_cast<std::size_t>(match.answerLength))) {
            rung->refusedCopies |= 1u << match.copy;
            return;
        }
        if (arrival.micros + kEarlyToleranceMicros >= rung->DueAt(match.copy) &&
            rung->state == RungState::kPending) {
            rung->state = RungState::kAnswered;
        }
    }

    LifetimeRungs* ladder_;
};

// Rungs whose wait is over without an answer are lost: those whose token
// never came, as those whose delayed copies went unanswered. A rung whose
// copies the server refused, all of them or some and the others unanswered,
// is refused, not lost: its mapping was never measured.
void DecideLost(LifetimeRungs* ladder, uint64_t now)
{
    for (int i = 0; i < ladder->count; ++i) {
        Rung& rung = ladder->rungs[i];
        if (rung.state != RungState::kPending) {
            continue;
        }
        if (!rung.tokenKnown) {
            if (rung.tokenCount == kCopies && now >= rung.TokenLostAt()) {
                rung.state = RungState::kLost;
            }
            continue;
        }
        const bool waited = rung.delayedCount == kCopies && now >= rung.LostAt();
        if (rung.refusedCopies == kEveryCopyRefused || (waited && rung.refusedCopies != 0)) {
            rung.refused = true;
        } else if (waited) {
            rung.state = RungState::kLost;
        }
    }
}

bool AnyRefused(const LifetimeRungs& ladder)
{
    for (int i = 0; i < ladder.count; ++i) {
        if (ladder.rungs[i].refused) {
            return true;
        }
    }
    return false;
}

// The result so far, as the caller will see it.
void Summarise(const LifetimeRungs& ladder, const Endpoints& endpoints, uint64_t startMicros,
               NatLifetime* result)
{
    uint32_t delays[kMaxLifetimeRungs];
    RungState states[kMaxLifetimeRungs];
    for (int i = 0; i < ladder.count; ++i) {
        delays[i] = ladder.rungs[i].delaySeconds;
        states[i] = ladder.rungs[i].state;
    }
    const LifetimeBracket bracket = Bracket(delays, states, ladder.count);
    *result = NatLifetime{};
    result->size = sizeof(NatLifetime);
    result->lowerSeconds = bracket.lowerSeconds;
    result->upperSeconds = bracket.upperSeconds;
    result->keepaliveMs = bracket.lowerSeconds * 800;
    result->inconsistent = bracket.inconsistent ? 1 : 0;
    result->rungs = static_cast<uint32_t>(ladder.count);
    result->rungsAnswered = bracket.answered;
    result->rungsDecided = bracket.decided;
    result->elapsedMs =
        static_cast<uint32_t>((OSAL_GetMonotonicMicros() - startMicros) / kMicrosPerMilli);
    const Rung& control = ladder.rungs[0];
    OSAL_Inet_Addr bound;
    OSAL_GetAddrBySockFd(control.socket, &bound, nullptr);
    result->localPort = static_cast<uint16_t>(OSAL_GetAddrPort(&bound) & 0xFFFF);
    result->unreadableAnswers = ladder.unreadableAnswers;
    result->foreignAnswers = ladder.foreignAnswers;
    result->protocol = control.stun ? control.protocol : NAT_PROTOCOL_NATWICK;
    result->errorAnswers = ladder.errorAnswers;
    if (control.mappingAnswered) {
        std::snprintf(result->publicIp, sizeof result->publicIp, "%s", control.mapping.address);
        result->publicPort = control.mapping.port;
        result->untranslated = std::strcmp(control.mapping.address, endpoints.localText) == 0 &&
                                       control.mapping.port == result->localPort
                                   ? 1
                                   : 0;
    }
}

bool AllDecided(const LifetimeRungs& ladder)
{
    for (int i = 0; i < ladder.count; ++i) {
        if (ladder.rungs[i].state == RungState::kPending) {
            return false;
        }
    }
    return true;
}

// A delayed answer counts as well, since it shows the server was reached even if the mapping
// answers were lost.
bool AnyMappingAnswered(const LifetimeRungs& ladder)
{
    for (int i = 0; i < ladder.count; ++i) {
        if (ladder.rungs[i].mappingAnswered || ladder.rungs[i].state == RungState::kAnswered) {
            return true;
        }
    }
    return false;
}

// Why the control rung was lost: its probes or delayed request unanswered
// while a mapping was answered, nothing answered at all, or (over STUN) only
// error responses to its opening request. RESPONSE-PORT belongs to RFC
// 5780: a server whose opening answer named no OTHER-ADDRESS (stund, which
// drops a request with an attribute it does not know) leaves its probes
// unanswered for want of it.
int32_t ControlLostStatus(const LifetimeRungs& ladder)
{
    if (AnyMappingAnswered(ladder)) {
        // Over STUN the opening request was answered and none of the control
        // rung's probes, one second later, through a mapping that lives: the
        // server drops requests with RESPONSE-PORT unanswered (stund does).
        if (ladder.protocol == WireProtocol::kStun) {
            return NAT_ERR_STUN_NO_RESPONSE_PORT;
        }
        return NAT_ERR_LIFETIME_UNMEASURED;
    }
    if (ladder.rungs[0].openingRefused) {
        return NAT_ERR_STUN_REFUSED;
    }
    return NAT_ERR_LIFETIME_NO_ANSWER;
}

// When the rung has something due next: a delayed copy, or its end; the
// latest moment there is when nothing is.
uint64_t RungEvent(const Rung& rung)
{
    if (rung.state != RungState::kPending) {
        return UINT64_MAX;
    }
    if (!rung.tokenKnown) {
        return rung.tokenCount == kCopies ? rung.TokenLostAt() : UINT64_MAX;
    }
    return rung.delayedCount < kCopies ? rung.NextDelayedCopyAt() : rung.LostAt();
}

// The next moment something is due: a copy, a rung's end, a progress call.
uint64_t NextEvent(const LifetimeRungs& ladder, uint64_t sendStart, int copiesSent,
                   uint64_t nextProgress)
{
    uint64_t next = nextProgress;
    if (copiesSent < kCopies) {
        const uint64_t copyDue = sendStart + copiesSent * kCopySpacingMicros;
        next = copyDue < next ? copyDue : next;
    }
    for (int i = 0; i < ladder.count; ++i) {
        const uint64_t due = RungEvent(ladder.rungs[i]);
        next = due < next ? due : next;
    }
    return next;
}

// Waits for a datagram on any rung's socket until the moment `until`, then
// takes a batch of what waits, up to that moment: a flood of datagrams holds
// the loop no longer than a pass, so the rungs' ends and the progress calls
// come on time. A failed wait is only a wait that ended: the rungs still end
// when their time is up.
void WaitForAnswers(LifetimeRungs* ladder, const OSAL_Inet_Addr& server, uint64_t until)
{
    const AnswerSource fromServer = AnswerSource::From(server);
    const WireProtocol protocol = ladder->protocol;
    OSAL_Socket sockets[kMaxLifetimeRungs + 1];
    AwaitedAnswer awaited[kMaxLifetimeRungs * kTestsPerRung];
    const bool probed = protocol == WireProtocol::kStun;
    const int prober = ladder->count;  // its index among the sockets, over STUN
    for (int i = 0; i < ladder->count; ++i) {
        const Rung& rung = ladder->rungs[i];
        sockets[i] = rung.socket;
        awaited[i * kTestsPerRung + kTokenTest] =
            AwaitedAnswer{i, NAT_CMD_RSP, fromServer, rung.tokenCopies, rung.tokenCount, protocol};
        awaited[i * kTestsPerRung + kMappingTest] = AwaitedAnswer{
            i, NAT_CMD_RSP, fromServer, rung.mappingCopies, rung.mappingCount, protocol};
        awaited[i * kTestsPerRung + kDelayedTest] = AwaitedAnswer{
            i, NAT_CMD_RSP, fromServer, rung.delayedCopies, rung.delayedCount, protocol};
        awaited[i * kTestsPerRung + kProberTest] = AwaitedAnswer{
            prober,  NAT_CMD_RSP, fromServer, rung.delayedCopies, probed ? rung.delayedCount : 0,
            protocol};
    }
    if (probed) {
        sockets[prober] = ladder->prober.Get();
    }
    const WireSockets wire{sockets, ladder->count + (probed ? 1 : 0)};
    if (WaitReadable(wire, OSAL_GetMonotonicMicros(), until) > 0) {
        RungAnswers answers(ladder);
        ReceivePass(wire, ReceiveLimits{kReceiveBatch, until},
                    AwaitedAnswers{awaited, ladder->count * kTestsPerRung}, &answers);
    }
}

}  // namespace

int32_t RunLifetime(const LifetimeArguments& arguments, uint64_t startMicros, NatLifetime* result)
{
    Endpoints endpoints;
    int32_t status = PrepareEndpoints(arguments, &endpoints);
    if (status != NAT_OK) {
        return status;
    }
    LifetimeRungs ladder;
    status = OpenRungs(arguments, endpoints, &ladder);
    if (status != NAT_OK) {
        return status;
    }
    const uint64_t sendStart = OSAL_GetMonotonicMicros();
    int copiesSent = 0;
    uint64_t nextProgress = sendStart + kProgressMicros;
    NatLifetime soFar{};
    uint32_t decidedBefore = 0;
    for (;;) {
        const uint64_t now = OSAL_GetMonotonicMicros();
        while (copiesSent < kCopies && now >= sendStart + copiesSent * kCopySpacingMicros) {
            SendTokenCopies(&ladder, endpoints.server);
            ++copiesSent;
        }
        SendDelayedCopies(&ladder, endpoints.server, now);
        DecideLost(&ladder, now);
        if (ladder.noResponsePort) {
            return NAT_ERR_STUN_NO_RESPONSE_PORT;
        }
        if (AnyRefused(ladder)) {
            return NAT_ERR_LIFETIME_REFUSED;
        }
        if (ladder.rungs[0].state == RungState::kLost) {
            return ControlLostStatus(ladder);
        }
        const bool done = AllDecided(ladder);
        Summarise(ladder, endpoints, startMicros, &soFar);
        if (done) {
            *result = soFar;
            return NAT_OK;
        }
        const bool decided = soFar.rungsDecided != decidedBefore;
        decidedBefore = soFar.rungsDecided;
        if (arguments.progress != nullptr && (decided || now >= nextProgress)) {
            nextProgress = now + kProgressMicros;
            if (arguments.progress(&soFar, arguments.context) != 0) {
                *result = soFar;
                return NAT_ERR_LIFETIME_CANCELLED;
            }
        }
        WaitForAnswers(&ladder, endpoints.server,
                       NextEvent(ladder, sendStart, copiesSent, nextProgress));
    }
}
