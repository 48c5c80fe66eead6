// The port allocation pattern of a NAT, from the public ports of one
// socket's mappings toward four destinations.
#include "report/port_allocation.h"

#include "natwick_report.h"

namespace {

// Must equal the length of PortSamples::phaseTwo: it sizes the array that KnownPorts fills without
// a bounds check.
constexpr int kPhaseTwoCount = 3;

// The known ports in the order sent, A:P first; returns how many.
int KnownPorts(const PortSamples& samples, uint16_t* ports)
{
    int count = 0;
    if (samples.first.known) {
        ports[count++] = samples.first.port;
    }
    // Unknown samples leave no gap, so an index into ports does not tell which destination a port
    // belongs to.
    for (const PortSample& sample : samples.phaseTwo) {
        if (sample.known) {
            ports[count++] = sample.port;
        }
    }
    return count;
}

// Also true for a count of 0; the caller has ruled out fewer than two ports by then.
bool AllEqual(const uint16_t* ports, int count, uint16_t port)
{
    for (int i = 0; i < count; ++i) {
        if (ports[i] != port) {
            return false;
        }
    }
    return true;
}

// Counts a port only where it first occurs: 4000, 4001, 4000 gives 2.
int DistinctCount(const uint16_t* ports, int count)
{
    int distinct = 0;
    for (int i = 0; i < count; ++i) {
        bool seenBefore = false;
        for (int j = 0; j < i; ++j) {
            seenBefore = seenBefore || ports[j] == ports[i];
        }
        distinct += seenBefore ? 0 : 1;
    }
    return distinct;
}

}  // namespace

PortAllocation ClassifyPortAllocation(const PortSamples& samples)
{
    PortAllocation allocation;
    uint16_t ports[1 + kPhaseTwoCount];
    const int count = KnownPorts(samples, ports);
    if (!samples.first.known || count < 2) {
        allocation.kind = NAT_PORT_ALLOCATION_UNKNOWN;
        return allocation;
    }
    // Tested before the one-port case, which equal ports matching the local port would satisfy
    // too.
    if (AllEqual(ports, count, samples.localPort)) {
        allocation.kind = NAT_PORT_ALLOCATION_PRESERVED;
        return allocation;
    }
    if (AllEqual(ports, count, samples.first.port)) {
        allocation.kind = NAT_PORT_ALLOCATION_ONE_PORT;
        return allocation;
    }
    // Past this check all four ports are known, so phaseTwo can be read by position.
    if (count < 1 + kPhaseTwoCount || DistinctCount(ports, count) < 3) {
        allocation.kind = NAT_PORT_ALLOCATION_UNKNOWN;
        return allocation;
    }
    // Signed, so that a falling allocation gives a negative step.
    const int a = samples.phaseTwo[0].port;
    const int b = samples.phaseTwo[1].port;
    const int c = samples.phaseTwo[2].port;
    // Ports 4000, then 4003, 4005, 4007 give step 2; distinctness rules out a step of 0.
    if (DistinctCount(ports, count) == count && b - a == c - b) {
        allocation.kind = NAT_PORT_ALLOCATION_SEQUENTIAL;
        allocation.step = b - a;
        return allocation;
    }
    allocation.kind =
        samples.phaseTwoInLine ? NAT_PORT_ALLOCATION_RANDOM : NAT_PORT_ALLOCATION_UNKNOWN;
    return allocation;
}
