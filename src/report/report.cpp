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

// X's mapping requests come first, in the order A:Q, B:P, B:Q: the phase
// sends every test's first copy at its start in plan order, so they leave
// back to back and each new mapping takes its port before the hairpin
// datagrams' flows take theirs.
void PlanPhaseTwo(const ReportAddresses& addresses, bool otherPortAsked,
                  const LearnedMapping& first, const LearnedMapping& peer, PhaseTwoPlan* plan,
                  ReportObservations* seen)
{
    if (otherPortAsked) {
        plan->otherPort = plan->count++;
        PrepareTest(&plan->tests[plan->otherPort], kSocketX, addresses.otherPort,
                    NAT_CMD_MAPPING_REQ);
    }
    plan->secondAddress = plan->count++;
    PrepareTest(&plan->tests[plan->secondAddress], kSocketX, addresses.secondary,
                NAT_CMD_MAPPING_REQ);
    if (otherPortAsked) {
        plan->secondAddressOtherPort = plan->count++;
        PrepareTest(&plan->tests[plan->secondAddressOtherPort], kSocketX,
                    addresses.secondaryOtherPort, NAT_CMD_MAPPING_REQ);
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
}

// Phase 2, and the tally of the whole report.
int32_t RunPhaseTwo(const ReportSockets& sockets, const ReportArguments& arguments,
                    const ReportAddresses& addresses, const LearnedMapping& peer,
                    ReportLedger* ledger, ReportObservations* seen, ReportOutcome* outcome)
{
    PhaseTwoPlan plan;
    PlanPhaseTwo(addresses, arguments.server1AltPort != 0, seen->firstMapping, peer, &plan, seen);
    PhaseLimits limits;
    limits.extendUntil = ledger->startMicros + kReportWaits * ledger->waitMicros;
    RunPhase(sockets.Handles(), plan.tests, plan.count, ledger, limits, PhaseTwoSettled);
    if (!Learn(plan.tests[plan.secondAddress], &seen->secondAddress) ||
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
    return RunPhaseTwo(sockets, arguments, addresses, peer, &ledger, seen, outcome);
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

int32_t RunReport(const ReportArguments& arguments, ReportOutcome* outcome)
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
    int32_t status = BindAll(sockets, arguments.localIp, &addresses);
    if (status == NAT_OK) {
        status = PrepareServers(arguments, &addresses);
    }
    if (status != NAT_OK) {
        return status;
    }
    ReportObservations seen;
    seen.localText = addresses.localText;
    seen.localPort = addresses.localPort;
    status = RunTests(sockets, arguments, addresses, &seen, outcome);
    if (status != NAT_OK) {
        return status;
    }
    outcome->findings = ClassifyReport(seen);
    outcome->publicMapping =
        seen.firstMapping.known ? seen.firstMapping.mapping : NatMappedAddress{};
    outcome->localPort = addresses.localPort;
    outcome->allocation = ClassifyPortAllocation(AllocationSamples(seen));
    return NAT_OK;
}
