// A report's procedure: resolve the numeric texts, bind X, Y and Z, run
// phase 1 (only A:P is contacted) and phase 2 (A:Q, B:P, B:Q and hairpinning),
// and read the mappings that the answers report.
#include "report/report.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "natwick.h"
#include "osal_record.h"
#include "protocol/framing.h"
#include "report/hairpin_target.h"
#include "report/phase.h"
#include "report/port_allocation.h"
#include "report/stun_answer.h"
#include "report/stun_routes.h"

using osal_record::MakeNumericAddress;

namespace {

constexpr std::size_t kTextSize = 64;

// The three sockets, closed on every way out.
class ReportSockets {
public:
    explicit ReportSockets(int family)
        : x_(OSAL_CreateSocket(family, OSAL_SOCK_DGRAM, 0)),
          y_(OSAL_CreateSocket(family, OSAL_SOCK_DGRAM, 0)),
          z_(OSAL_CreateSocket(family, OSAL_SOCK_DGRAM, 0)),
          handles_{x_.Get(), y_.Get(), z_.Get()}
    {
    }

    bool Created() const
    {
        return x_.Get() != OSAL_INVALID_SOCKET && y_.Get() != OSAL_INVALID_SOCKET &&
               z_.Get() != OSAL_INVALID_SOCKET;
    }
    const OSAL_Socket* Handles() const { return handles_; }

private:
    OSAL_ScopedSocket x_;
    OSAL_ScopedSocket y_;
    OSAL_ScopedSocket z_;
    OSAL_Socket handles_[kReportSocketCount];
};

// Where the tests go, and X's own address as a server would report it.
struct ReportAddresses {
    int family = 0;
    char localText[kTextSize] = {};
    uint16_t localPort = 0;
    OSAL_Inet_Addr primary;             // A:P
    OSAL_Inet_Addr otherPort;           // A:Q, when server1AltPort is not 0
    OSAL_Inet_Addr secondary;           // B:P
    OSAL_Inet_Addr secondaryOtherPort;  // B:Q, when server1AltPort is not 0
    bool otherPortKnown = false;        // server1AltPort is not 0
    bool secondKnown = true;            // B: always for natwick's server
    // The framing of the server tests.
    WireProtocol protocol = WireProtocol::kNatwick;
    // Something answered from B already. A test to an unproven B (a STUN
    // server's other address, which came from an answer) goes out in one
    // wait's copies, never more, as a hairpin datagram does.
    bool secondProven = true;
};

int32_t BindAll(const ReportSockets& sockets, const char* localIp, ReportAddresses* addresses)
{
    OSAL_Inet_Addr local;
    int family = 0;
    MakeNumericAddress(localIp, 0, &local, &family);
    if (OSAL_GetAddrString(&local, addresses->localText, sizeof addresses->localText) != 0) {
        std::snprintf(addresses->localText, sizeof addresses->localText, "%s", localIp);
    }
    for (int socket = 0; socket < kReportSocketCount; ++socket) {
        if (OSAL_Bind(sockets.Handles()[socket], &local) == -1) {
            return NAT_ERR_BIND;
        }
    }
    OSAL_Inet_Addr bound;
    OSAL_GetAddrBySockFd(sockets.Handles()[kSocketX], &bound, nullptr);
    addresses->localPort = static_cast<uint16_t>(OSAL_GetAddrPort(&bound) & 0xFFFF);
    return NAT_OK;
}

// One server text: NAT_OK, or the status for a text that is no numeric
// address or one of another family than the local address.
int32_t PrepareServer(const char* text, int port, int localFamily, OSAL_Inet_Addr* address,
                      int32_t resolveStatus, int32_t familyStatus)
{
    int family = 0;
    if (!MakeNumericAddress(text, port, address, &family)) {
        return resolveStatus;
    }
    return family == localFamily ? NAT_OK : familyStatus;
}

int32_t PrepareServers(const ReportArguments& arguments, ReportAddresses* addresses)
{
    int32_t status =
        PrepareServer(arguments.server1Ip, arguments.server1Port, addresses->family,
                      &addresses->primary, NAT_ERR_SERVER1_RESOLVE, NAT_ERR_SERVER1_FAMILY);
    if (status != NAT_OK) {
        return status;
    }
    status = PrepareServer(arguments.server2Ip, arguments.server2Port, addresses->family,
                           &addresses->secondary, NAT_ERR_SERVER2_RESOLVE, NAT_ERR_SERVER2_FAMILY);
    int family = 0;
    if (status == NAT_OK && arguments.server1AltPort != 0) {
        MakeNumericAddress(arguments.server1Ip, arguments.server1AltPort, &addresses->otherPort,
                           &family);
        MakeNumericAddress(arguments.server2Ip, arguments.server1AltPort,
                           &addresses->secondaryOtherPort, &family);
        addresses->otherPortKnown = true;
    }
    return status;
}

void PrepareTest(ReportTest* test, int sender, const OSAL_Inet_Addr& destination, uint32_t command)
{
    test->sender = sender;
    test->receiver = sender;
    test->destination = destination;
    test->command = command;
    test->answerFrom = AnswerSource::From(destination);
    // The detection reads a mapping from the answers to mapping requests
    // alone: a change request's answer counts by arriving.
    test->readsMapping = command == NAT_CMD_MAPPING_REQ;
}

// Where a change request's answers must come from: the change-address-and-
// port request's from B:Q, the change-port request's from A:Q; without Q
// (server1AltPort 0), from any port of B, or of A, but P. One from A:P is
// never an answer to them: a server with one address, or one that ignores
// change requests, answers from there.
AnswerSource ChangeAnswerSource(const ReportAddresses& addresses, uint32_t command)
{
    const bool changeAddress = command == NAT_CMD_CHANGE_IP_PORT_REQ;
    if (addresses.otherPortKnown) {
        return AnswerSource::From(changeAddress ? addresses.secondaryOtherPort
                                                : addresses.otherPort);
    }
    return AnswerSource::FromAnotherPortOf(changeAddress ? addresses.secondary : addresses.primary);
}

void PrepareChangeTest(ReportTest* test, int sender, const ReportAddresses& addresses,
                       uint32_t command)
{
    PrepareTest(test, sender, addresses.primary, command);
    test->answerFrom = ChangeAnswerSource(addresses, command);
}

// Phase 1, by index: X's and Y's mapping requests, Y's change request, Z's
// change-port request, all to A:P.
enum PhaseOneTest { kFirstMapping, kPeerMapping, kChangeAddress, kChangePort, kPhaseOneCount };

// Z's answer only matters while Y's is missing.
bool PhaseOneSettled(const ReportTest* tests, int /*count*/)
{
    return tests[kFirstMapping].answered && tests[kPeerMapping].answered &&
           tests[kChangeAddress].answered;
}

// Phase 2: X's mapping requests to A:Q, B:P and B:Q, and the two hairpin
// datagrams, each matched as the mapping request that it is on the peer's
// socket. At most five, three of them to the server.
constexpr int kPhaseTwoCapacity = 5;
constexpr int kPhaseTwoServerTests = 3;
// The waits that a whole report may take at most (twice the two that
// answered or silent phases take).
constexpr uint64_t kReportWaits = 4;

// Every mapping request answered, and one hairpin datagram arrived if any
// was sent.
bool PhaseTwoSettled(const ReportTest* tests, int count)
{
    bool hairpinSent = false;
    bool hairpinArrived = false;
    for (int i = 0; i < count; ++i) {
        const bool hairpin = tests[i].answerCommand != NAT_CMD_RSP;
        if (!hairpin && !tests[i].answered) {
            return false;
        }
        hairpinSent = hairpinSent || hairpin;
        hairpinArrived = hairpinArrived || (hairpin && tests[i].answered);
    }
    return !hairpinSent || hairpinArrived;
}

// The mapping that an answered mapping request reported; an unanswered test
// leaves learned unknown, and false when the test's wait ended with nothing
// but unreadable answers (NAT_ERR_BAD_RESPONSE).
bool Learn(const ReportTest& test, LearnedMapping* learned)
{
    if (!test.answered) {
        return test.unreadableAnswers == 0;
    }
    learned->known = true;
    learned->mapping = test.mapping;
    return true;
}

// A hairpin datagram from sender to the public mapping of receiver; false
// when that mapping is no address of the local family.
bool PrepareHairpin(ReportTest* test, int sender, int receiver, const NatMappedAddress& mapping,
                    int localFamily)
{
    OSAL_Inet_Addr destination;
    if (OSAL_MakeAddrByString(localFamily, mapping.address, mapping.port, &destination) != 0) {
        return false;
    }
    PrepareTest(test, sender, destination, NAT_CMD_MAPPING_REQ);
    test->receiver = receiver;
    test->answerCommand = NAT_CMD_MAPPING_REQ;
    test->answerFrom = AnswerSource::Any();  // from the NAT's mapping of the peer
    test->toServer = false;
    test->readsMapping = false;
    test->maxCopies = kHairpinCopies;
    return true;
}

struct PhaseTwoPlan {
    ReportTest tests[kPhaseTwoCapacity];
    int count = 0;
    int otherPort = -1;
    int secondAddress = -1;
    int secondAddressOtherPort = -1;
    int firstHairpin = -1;  // the hairpin datagrams are the last two
};

// One of X's phase-2 mapping requests, in the plan's next place.
int PlanServerTest(const ReportAddresses& addresses, const OSAL_Inet_Addr& destination,
                   bool toSecond, PhaseTwoPlan* plan)
{
    const int index = plan->count++;
    ReportTest& test = plan->tests[index];
    PrepareTest(&test, kSocketX, destination, NAT_CMD_MAPPING_REQ);
    test.protocol = addresses.protocol;
    if (toSecond && !addresses.secondProven) {
        test.maxCopies = kHairpinCopies;
    }
    return index;
}

// X's mapping requests come first, in the order A:Q, B:P, B:Q: the phase
// sends every test's first copy at its start in plan order, so they leave
// back to back and each new mapping takes its port before the hairpin
// datagrams' flows take theirs.
void PlanPhaseTwo(const ReportAddresses& addresses, bool otherPortAsked,
                  const LearnedMapping& first, const LearnedMapping& peer, PhaseTwoPlan* plan,
                  ReportObservations* seen)
{
    if (otherPortAsked) {
        plan->otherPort = PlanServerTest(addresses, addresses.otherPort, false, plan);
    }
    if (addresses.secondKnown) {
        plan->secondAddress = PlanServerTest(addresses, addresses.secondary, true, plan);
    }
    if (otherPortAsked && addresses.secondKnown) {
        plan->secondAddressOtherPort =
            PlanServerTest(addresses, addresses.secondaryOtherPort, true, plan);
    }
    seen->hairpinTested = peer.known &&
                          IsHairpinTarget(first.mapping.address, peer.mapping.address,
                                          addresses.family, addresses.localText) &&
                          PrepareHairpin(&plan->tests[plan->count], kSocketX, kSocketY,
                                         peer.mapping, addresses.family) &&
                          PrepareHairpin(&plan->tests[plan->count + 1], kSocketY, kSocketX,
                                         first.mapping, addresses.family);
    if (seen->hairpinTested) {
        plan->firstHairpin = plan->count;
        plan->count += 2;
    }
}

// The copies of a hairpin datagram that left this host and have had a round
// trip's time by now. One whose send the system refused (a broadcast address,
// say) says nothing about the NAT.
int SettledCopiesThatLeft(const ReportTest& test, const LossEstimate& loss, uint64_t now)
{
    CopyRecord left[kMaxCopies];
    int count = 0;
    for (int i = 0; i < test.copyCount; ++i) {
        if (!test.copies[i].sendFailed) {
            left[count++] = test.copies[i];
        }
    }
    return SettledCopies(CopyHistory{left, count}, loss, now);
}

// Whether the hairpin datagrams' silence is evidence that the NAT does not
// hairpin, at the loss the whole report measured: never when none of them
// left this host.
bool HairpinSilenceIsEvidence(const ReportLedger& ledger, const ReportTest* hairpins)
{
    const uint64_t now = OSAL_GetMonotonicMicros();
    const LossEstimate loss = ledger.Loss(now);
    const int copies = SettledCopiesThatLeft(hairpins[0], loss, now) +
                       SettledCopiesThatLeft(hairpins[1], loss, now);
    return copies > 0 && SilenceIsEvidence(copies, loss);
}

// What the ledger tells the caller of the whole report: the loss, taken
// while the ledger's tests still live, and the answers dropped.
void Tally(const ReportLedger& ledger, ReportOutcome* outcome)
{
    outcome->loss = ledger.Loss(OSAL_GetMonotonicMicros());
    outcome->unreadableAnswers = ledger.unreadableAnswers;
    outcome->foreignAnswers = ledger.foreignAnswers;
    outcome->errorAnswers = ledger.errorAnswers;
}

// Phase 2, and the tally of the whole report.
int32_t RunPhaseTwo(const ReportSockets& sockets, const ReportAddresses& addresses,
                    const LearnedMapping& peer, ReportLedger* ledger, ReportObservations* seen,
                    ReportOutcome* outcome)
{
    PhaseTwoPlan plan;
    PlanPhaseTwo(addresses, addresses.otherPortKnown, seen->firstMapping, peer, &plan, seen);
    PhaseLimits limits;
    limits.extendUntil = ledger->startMicros + kReportWaits * ledger->waitMicros;
    RunPhase(sockets.Handles(), plan.tests, plan.count, ledger, limits, PhaseTwoSettled);
    if ((plan.secondAddress >= 0 && !Learn(plan.tests[plan.secondAddress], &seen->secondAddress)) ||
        (plan.otherPort >= 0 && !Learn(plan.tests[plan.otherPort], &seen->otherPort)) ||
        (plan.secondAddressOtherPort >= 0 &&
         !Learn(plan.tests[plan.secondAddressOtherPort], &seen->secondAddressOtherPort))) {
        return NAT_ERR_BAD_RESPONSE;
    }
    for (const int index : {plan.otherPort, plan.secondAddress, plan.secondAddressOtherPort}) {
        const ReportTest* test = index >= 0 ? &plan.tests[index] : nullptr;
        if (test != nullptr && test->answered && test->copies[0].answeredMicros == 0) {
            seen->phaseTwoInLine = false;
        }
    }
    if (seen->hairpinTested) {
        const ReportTest* hairpins = &plan.tests[plan.firstHairpin];
        seen->hairpinArrived = hairpins[0].answered || hairpins[1].answered;
        seen->hairpinSilenceIsEvidence =
            !seen->hairpinArrived && HairpinSilenceIsEvidence(*ledger, hairpins);
    }
    Tally(*ledger, outcome);
    return NAT_OK;
}

// Both phases; the ledger lives as long as the tests it points to. Writes
// only the tally of *outcome, and only on NAT_OK.
int32_t RunTests(const ReportSockets& sockets, const ReportArguments& arguments,
                 const ReportAddresses& addresses, ReportObservations* seen, ReportOutcome* outcome)
{
    ReportLedger ledger;
    ledger.startMicros = OSAL_GetMonotonicMicros();
    ledger.waitMicros = arguments.waitMicros;
    ReportTest phaseOne[kPhaseOneCount];
    PrepareTest(&phaseOne[kFirstMapping], kSocketX, addresses.primary, NAT_CMD_MAPPING_REQ);
    PrepareTest(&phaseOne[kPeerMapping], kSocketY, addresses.primary, NAT_CMD_MAPPING_REQ);
    PrepareChangeTest(&phaseOne[kChangeAddress], kSocketY, addresses, NAT_CMD_CHANGE_IP_PORT_REQ);
    PrepareChangeTest(&phaseOne[kChangePort], kSocketZ, addresses, NAT_CMD_CHANGE_PORT_REQ);
    // Phase 1 keeps back one wait's copies of phase 2's three server tests, and
    // one wait of the cap; X may use them while unanswered, since without
    // its answer there is no phase 2.
    PhaseLimits limits;
    limits.requestLimit = kReportRequestBudget - kPhaseTwoServerTests * kCopiesPerWait;
    limits.extendUntil = ledger.startMicros + (kReportWaits - 1) * ledger.waitMicros;
    limits.decidingTest = kFirstMapping;
    RunPhase(sockets.Handles(), phaseOne, kPhaseOneCount, &ledger, limits, PhaseOneSettled);

    LearnedMapping peer;
    if (!Learn(phaseOne[kFirstMapping], &seen->firstMapping) ||
        !Learn(phaseOne[kPeerMapping], &peer)) {
        return NAT_ERR_BAD_RESPONSE;
    }
    seen->changeAddressAnswered = phaseOne[kChangeAddress].answered;
    seen->changePortAnswered = phaseOne[kChangePort].answered;
    if (!seen->firstMapping.known) {
        Tally(ledger, outcome);
        return NAT_OK;  // nothing answers: phase 2 would learn nothing
    }
    return RunPhaseTwo(sockets, addresses, peer, &ledger, seen, outcome);
}

// A STUN report's phase 1 in two steps: X's Binding request alone, whose
// answer names the other address that the change tests' routes need; then
// Y's mapping request and the change tests that the routes allow. Phase 1
// keeps back phase 2's requests as natwick's does, and each step ends a wait
// earlier than the next, so the report keeps its cap of four waits.
enum StunStepOneTest { kStunPeerMapping, kStunChangeAddress, kStunChangePort };

bool FirstMappingSettled(const ReportTest* tests, int /*count*/)
{
    return tests[0].answered || tests[0].refused;
}

// Y's mapping answered, and Y's change request answered; without that test
// (no route, or refused), Z's change-port request decided.
bool StunStepOneSettled(const ReportTest* tests, int count)
{
    const ReportTest* change = nullptr;
    const ReportTest* changePort = nullptr;
    for (int i = 1; i < count; ++i) {
        (tests[i].command == NAT_CMD_CHANGE_IP_PORT_REQ ? change : changePort) = &tests[i];
    }
    if (!tests[kStunPeerMapping].answered) {
        return false;
    }
    if (change != nullptr && !change->refused) {
        return change->answered;
    }
    return changePort == nullptr || changePort->answered || changePort->refused;
}

PhaseLimits StunStepLimits(const ReportLedger& ledger, uint64_t waits)
{
    PhaseLimits limits;
    limits.requestLimit = kReportRequestBudget - kPhaseTwoServerTests * kCopiesPerWait;
    limits.extendUntil = ledger.startMicros + waits * ledger.waitMicros;
    return limits;
}

// The STUN server's change tests: whether each ran and could tell anything.
// One answered from A:P, and nothing else, shows a server that ignores
// CHANGE-REQUEST: neither tells anything then.
void ReadChangeTests(const ReportTest* change, const ReportTest* changePort,
                     ReportObservations* seen, uint16_t* reason)
{
    seen->changeAddressAnswered = change != nullptr && change->answered;
    seen->changePortAnswered = changePort != nullptr && changePort->answered;
    seen->changeAddressRun = change != nullptr && !change->refused;
    seen->changePortRun = changePort != nullptr && !changePort->refused;
    for (const ReportTest* test : {change, changePort}) {
        if (test != nullptr && !test->answered && test->foreignFromDestination > 0) {
            seen->changeAddressRun = false;
            seen->changePortRun = false;
            *reason = NAT_STUN_OTHER_IGNORED;
        }
    }
}

// The rest of phase 1 over the routes, and phase 2.
int32_t RunStunAfterFirst(const ReportSockets& sockets, const StunRoutes& routes,
                          ReportAddresses* addresses, ReportLedger* ledger,
                          ReportObservations* seen, ReportOutcome* outcome)
{
    addresses->otherPortKnown = routes.otherPortKnown;
    addresses->otherPort = routes.otherPort;
    addresses->secondKnown = routes.secondKnown;
    addresses->secondary = routes.secondary;
    addresses->secondaryOtherPort = routes.secondaryOtherPort;
    ReportTest step[kStunChangePort + 1];
    int count = 0;
    PrepareTest(&step[count++], kSocketY, addresses->primary, NAT_CMD_MAPPING_REQ);
    ReportTest* change = nullptr;
    ReportTest* changePort = nullptr;
    if (routes.secondKnown) {
        change = &step[count++];
        PrepareTest(change, kSocketY, addresses->primary, NAT_CMD_CHANGE_IP_PORT_REQ);
        change->answerFrom = AnswerSource::From(routes.secondaryOtherPort);
    }
    if (routes.otherPortKnown) {
        changePort = &step[count++];
        PrepareTest(changePort, kSocketZ, addresses->primary, NAT_CMD_CHANGE_PORT_REQ);
        changePort->answerFrom = AnswerSource::From(routes.otherPort);
    }
    for (int i = 0; i < count; ++i) {
        step[i].protocol = WireProtocol::kStun;
    }
    RunPhase(sockets.Handles(), step, count, ledger, StunStepLimits(*ledger, kReportWaits - 1),
             StunStepOneSettled);
    LearnedMapping peer;
    if (!Learn(step[kStunPeerMapping], &peer)) {
        return NAT_ERR_BAD_RESPONSE;
    }
    outcome->stunOtherReason = routes.reason;
    ReadChangeTests(change, changePort, seen, &outcome->stunOtherReason);
    addresses->secondProven = seen->changeAddressAnswered;
    const int32_t status = RunPhaseTwo(sockets, *addresses, peer, ledger, seen, outcome);
    const bool secondSilent = !seen->changeAddressAnswered && !seen->secondAddress.known &&
                              !seen->secondAddressOtherPort.known;
    if (status == NAT_OK && routes.secondKnown && secondSilent &&
        outcome->stunOtherReason == NAT_STUN_OTHER_USED) {
        outcome->stunOtherReason = NAT_STUN_OTHER_SILENT;
    }
    return status;
}

int32_t StunProtocol(const AnswerReading& first)
{
    return first.otherSource == static_cast<int>(StunOtherSource::kOtherAddress)
               ? NAT_PROTOCOL_RFC5780
               : NAT_PROTOCOL_RFC3489;
}

// Both phases over STUN. Writes the STUN fields and the tally of *outcome,
// and only on NAT_OK.
int32_t RunStunTests(const ReportSockets& sockets, const ReportArguments& arguments,
                     ReportAddresses* addresses, ReportObservations* seen, ReportOutcome* outcome)
{
    ReportLedger ledger;
    ledger.startMicros = OSAL_GetMonotonicMicros();
    ledger.waitMicros = arguments.waitMicros;
    ReportTest first;
    PrepareTest(&first, kSocketX, addresses->primary, NAT_CMD_MAPPING_REQ);
    first.protocol = WireProtocol::kStun;
    PhaseLimits limits = StunStepLimits(ledger, kReportWaits - 2);
    limits.decidingTest = 0;
    RunPhase(sockets.Handles(), &first, 1, &ledger, limits, FirstMappingSettled);
    if (!Learn(first, &seen->firstMapping)) {
        return NAT_ERR_BAD_RESPONSE;
    }
    if (first.refused && !first.answered) {
        return NAT_ERR_STUN_REFUSED;
    }
    if (!seen->firstMapping.known) {
        Tally(ledger, outcome);
        outcome->protocol = NAT_PROTOCOL_NONE;
        outcome->stunOtherReason = NAT_STUN_OTHER_NONE;
        return NAT_OK;  // nothing answers: the rest would learn nothing
    }
    outcome->protocol = StunProtocol(first.reading);
    if (first.reading.otherSource != 0) {
        outcome->stunOther = first.reading.other;
    }
    const StunRoutes routes = ChooseStunRoutes(first.reading, addresses->primary, addresses->family,
                                               addresses->localText);
    return RunStunAfterFirst(sockets, routes, addresses, &ledger, seen, outcome);
}

PortSample Sample(const LearnedMapping& learned)
{
    PortSample sample;
    sample.known = learned.known;
    sample.port = learned.known ? learned.mapping.port : 0;
    return sample;
}

// X's mappings in the order their requests were sent.
PortSamples AllocationSamples(const ReportObservations& seen)
{
    PortSamples samples;
    samples.localPort = seen.localPort;
    samples.first = Sample(seen.firstMapping);
    samples.phaseTwo[0] = Sample(seen.otherPort);
    samples.phaseTwo[1] = Sample(seen.secondAddress);
    samples.phaseTwo[2] = Sample(seen.secondAddressOtherPort);
    samples.phaseTwoInLine = seen.phaseTwoInLine;
    return samples;
}

}  // namespace

namespace {

// The sockets bound, the local address read, and A:P (with B and Q for
// natwick's server) made from the texts.
int32_t Prepare(const ReportArguments& arguments, bool stun, const ReportSockets& sockets,
                ReportAddresses* addresses)
{
    int32_t status = BindAll(sockets, arguments.localIp, addresses);
    if (status != NAT_OK) {
        return status;
    }
    if (!stun) {
        return PrepareServers(arguments, addresses);
    }
    addresses->protocol = WireProtocol::kStun;
    addresses->secondKnown = false;
    status = PrepareServer(arguments.server1Ip, arguments.server1Port, addresses->family,
                           &addresses->primary, NAT_ERR_SERVER1_RESOLVE, NAT_ERR_SERVER1_FAMILY);
    return status;
}

void Conclude(const ReportObservations& seen, const ReportAddresses& addresses,
              ReportOutcome* outcome)
{
    outcome->findings = ClassifyReport(seen);
    outcome->publicMapping =
        seen.firstMapping.known ? seen.firstMapping.mapping : NatMappedAddress{};
    outcome->localPort = addresses.localPort;
    outcome->allocation = ClassifyPortAllocation(AllocationSamples(seen));
}

int32_t Run(const ReportArguments& arguments, bool stun, ReportOutcome* outcome)
{
    ReportAddresses addresses;
    OSAL_Inet_Addr local;
    if (!MakeNumericAddress(arguments.localIp, 0, &local, &addresses.family)) {
        return NAT_ERR_LOCAL_RESOLVE;
    }
    ReportSockets sockets(addresses.family);
    if (!sockets.Created()) {
        return NAT_ERR_SOCKET;
    }
    int32_t status = Prepare(arguments, stun, sockets, &addresses);
    if (status != NAT_OK) {
        return status;
    }
    ReportObservations seen;
    seen.localText = addresses.localText;
    seen.localPort = addresses.localPort;
    ReportOutcome found;
    status = stun ? RunStunTests(sockets, arguments, &addresses, &seen, &found)
                  : RunTests(sockets, arguments, addresses, &seen, &found);
    if (status != NAT_OK) {
        return status;
    }
    Conclude(seen, addresses, &found);
    *outcome = found;
    return NAT_OK;
}

}  // namespace

int32_t RunReport(const ReportArguments& arguments, ReportOutcome* outcome)
{
    return Run(arguments, false, outcome);
}

int32_t RunStunReport(const ReportArguments& arguments, ReportOutcome* outcome)
{
    ReportOutcome found;
    const int32_t status = Run(arguments, true, &found);
    if (status != NAT_OK) {
        return status;
    }
    *outcome = found;
    // UDP blocked is a whole reading, with no other address to miss.
    if (found.stunOtherReason != NAT_STUN_OTHER_USED && found.protocol != NAT_PROTOCOL_NONE) {
        return NAT_STUN_ONE_ADDRESS;
    }
    return NAT_OK;
}
