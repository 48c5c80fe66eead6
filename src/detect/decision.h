// The RFC 3489 §10.1 decision: from what the tests of a detection have seen
// so far, which test runs next or what the path is. Pure: no sockets, no
// clock, no output; the detection and the report both ask it.
#pragma once

#include <cstdint>

#include "protocol/response_body.h"

// The tests in the order of the tree: a mapping request to the first server
// address (RFC 3489 test I), the request to be answered from the other address
// and port (test II), a mapping request to the second address (test I to the
// changed address) and the request to be answered from the other port (test III).
enum class DetectionTest { kMapping, kChangeAddress, kSecondMapping, kChangePort };
constexpr int kDetectionTestCount = 4;

// What one test has seen so far.
enum class TestOutcome {
    kNotRun,
    kUnanswered,
    kAnswered,
    kUnreadable,  // a mapping test's answer whose mapping cannot be read
};

// What a test sends, and where.
struct DetectionTestPlan {
    uint32_t command;
    bool toSecondServer;
    bool readsMapping;         // its answer's body reports a mapping
    const char* announcement;  // the debug line written before it is sent
};

struct DetectionObservations {
    // The local address as the system writes addresses, and the bound port.
    const char* localText = "";
    uint16_t localPort = 0;
    TestOutcome outcomes[kDetectionTestCount] = {};
    NatMappedAddress firstMapping{};   // what an answered kMapping reported
    NatMappedAddress secondMapping{};  // what an answered kSecondMapping reported
};

struct DecisionStep {
    enum class Kind {
        kRunTest,      // run test, announced with line
        kClassified,   // natType is the path's type code
        kBadResponse,  // an answer that decides cannot be read: line says which
    };
    Kind kind = Kind::kClassified;
    DetectionTest test = DetectionTest::kMapping;
    int32_t natType = 0;
    const char* line = "";
};

DecisionStep NextDecision(const DetectionObservations& seen);

const DetectionTestPlan& PlanOf(DetectionTest test);

// The same public address text, byte for byte, and the same port.
bool SameMapping(const NatMappedAddress& first, const NatMappedAddress& second);
