// How the report reads a NAT's port allocation from X's mappings, without
// sockets: every rule, the order in which they win, and the mappings each
// one needs.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "natwick_report.h"
#include "report/port_allocation.h"

namespace {

constexpr uint16_t kLocal = 40000;

struct AllocationCase {
    std::string name;
    // X's public ports toward A:P, A:Q, B:P and B:Q; absent: not answered.
    std::optional<uint16_t> ports[4];
    int32_t kind;
    int32_t step;
    bool inLine = true;
};

void PrintTo(const AllocationCase& allocation, std::ostream* out)
{
    *out << allocation.name;
}

const std::optional<uint16_t> kNone = std::nullopt;

PortSample Sample(const std::optional<uint16_t>& port)
{
    PortSample sample;
    sample.known = port.has_value();
    sample.port = port.value_or(0);
    return sample;
}

std::vector<AllocationCase> Cases()
{
    constexpr int32_t kUnknown = NAT_PORT_ALLOCATION_UNKNOWN;
    constexpr int32_t kPreserved = NAT_PORT_ALLOCATION_PRESERVED;
    constexpr int32_t kOnePort = NAT_PORT_ALLOCATION_ONE_PORT;
    constexpr int32_t kSequential = NAT_PORT_ALLOCATION_SEQUENTIAL;
    constexpr int32_t kRandom = NAT_PORT_ALLOCATION_RANDOM;
    return {
        {"PreservedEverywhere", {kLocal, kLocal, kLocal, kLocal}, kPreserved, 0},
        {"PreservedWithoutTheOtherPort", {kLocal, kNone, kLocal, kNone}, kPreserved, 0},
        {"PreservedTowardAQOnly", {kLocal, kLocal, kNone, kNone}, kPreserved, 0},
        // A port-preserving NAT that gave another flow a new port is no
        // longer preserving.
        {"PreservedFirstOnly", {kLocal, 50000, 50001, 50002}, kSequential, 1},
        {"OnePort", {50000, 50000, 50000, 50000}, kOnePort, 0},
        {"OnePortWithoutTheOtherPort", {50000, kNone, 50000, kNone}, kOnePort, 0},
        {"OnePortWhileOthersLost", {50000, kNone, kNone, 50000}, kOnePort, 0},
        {"SequentialPlusTwo", {50000, 50006, 50008, 50010}, kSequential, 2},
        {"SequentialPlusOne", {50000, 50003, 50004, 50005}, kSequential, 1},
        {"SequentialDownward", {50000, 49990, 49987, 49984}, kSequential, -3},
        // A:P stays out of the step: Y's and Z's flows came after it.
        {"SequentialAPOffTheLine", {12345, 50006, 50008, 50010}, kSequential, 2},
        {"SequentialEvenWhenNotInLine", {50000, 50006, 50008, 50010}, kSequential, 2, false},
        {"SequentialAcrossTheLocalPort",
         {kLocal, kLocal + 2, kLocal + 4, kLocal + 6},
         kSequential,
         2},
        {"Random", {50000, 61234, 50211, 33012}, kRandom, 0},
        {"StepBrokenByTheLast", {50004, 50006, 50008, 50005}, kRandom, 0},
        // A step needs three new mappings; one that repeats A:P's port is no
        // new one.
        {"StepThroughARepeatedPort", {50002, 50000, 50002, 50004}, kRandom, 0},
        {"ThreeDistinctOneRepeated", {50000, 50100, 50200, 50200}, kRandom, 0},
        {"RandomButNotInLine", {50000, 61234, 50211, 33012}, kUnknown, 0, false},
        {"OnlyAP", {50000, kNone, kNone, kNone}, kUnknown, 0},
        {"OnlyAPPreserved", {kLocal, kNone, kNone, kNone}, kUnknown, 0},
        {"APUnanswered", {kNone, 50000, 50000, 50000}, kUnknown, 0},
        {"NothingAnswered", {kNone, kNone, kNone, kNone}, kUnknown, 0},
        // Two distinct ports fit a step and chance alike.
        {"TwoPortsWithoutTheOtherPort", {50000, kNone, 50002, kNone}, kUnknown, 0},
        {"AddressDependentTwoPorts", {50000, 50000, 50002, 50002}, kUnknown, 0},
        {"ThreePortsBQLost", {50000, 50006, 50008, kNone}, kUnknown, 0},
        {"ThreePortsAQLost", {50000, kNone, 50008, 50010}, kUnknown, 0},
    };
}

class PortAllocationTest : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(PortAllocationTest, ReadsTheFirstRuleThatHolds)
{
    const AllocationCase& allocation = GetParam();
    PortSamples samples;
    samples.localPort = kLocal;
    samples.first = Sample(allocation.ports[0]);
    for (int i = 0; i < 3; ++i) {
        samples.phaseTwo[i] = Sample(allocation.ports[i + 1]);
    }
    samples.phaseTwoInLine = allocation.inLine;
    const PortAllocation read = ClassifyPortAllocation(samples);
    EXPECT_EQ(read.kind, allocation.kind);
    EXPECT_EQ(read.step, allocation.step);
}

INSTANTIATE_TEST_SUITE_P(Patterns, PortAllocationTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<AllocationCase>& param) {
                             return param.param.name;
                         });

}  // namespace
