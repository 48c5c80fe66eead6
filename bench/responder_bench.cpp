/*
 * Times the request handlers by direct calls, with no socket in the path. MeasureResponder first
 * makes sure that its request gets an answer, then interleaves single answers, an MD5 of the
 * answer body and batched answers in each round, and hands the same figures to MeasureStunStep,
 * which fills in the STUN fields. Allocations are counted in passes of their own, outside the
 * timed rounds. The timed lambdas add their result to a volatile sink, so that the compiler cannot
 * drop the work.
 */
#include "responder_bench.h"

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "allocation_count.h"
#include "peers.h"
#include "protocol/framing.h"
#include "protocol/md5.h"
#include "requests.h"
#include "server/responder/responder.h"
#include "server/steps/stun_step.h"
#include "statistics.h"

namespace {

// Reads the clock once around the whole loop, so the cost of the two reads is spread over the
// calls: 20,000 calls in 2 ms give 100 ns. calls is the divisor and must be above 0.
template <typename Call>
double NanosPerCall(int calls, Call call)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        call();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           calls;
}

// Batched timings run calls / kBatch batches and divide by kBatch again: 20,000 calls make 625
// batches of 32, with no remainder.
constexpr int kBatch = 32;

// Answers kBatch copies of request as a worker answers a batch: their
// digests checked together, each answered, then the answers' digests written
// together. Gives the bytes answered.
std::size_t AnswerBatch(const Datagram& request)
{
    // Static keeps 32 answer buffers off the stack and reuses them from call to call, so only one
    // thread may run this at a time.
    static uint8_t answers[kBatch][kAnswerBufferSize];
    const uint8_t* requests[kBatch];
    std::size_t requestLengths[kBatch];
    Verdict verdicts[kBatch];
    RequestInfo infos[kBatch];
    // Each slot points at the same request bytes; only the answers have storage of their own.
    for (int i = 0; i < kBatch; ++i) {
        requests[i] = request.data();
        requestLengths[i] = request.size();
    }
    CheckRequests(requests, requestLengths, kBatch, verdicts, infos);
    uint8_t* pointers[kBatch];
    std::size_t lengths[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        pointers[i] = answers[i];
        // The client port differs per slot, 40000 to 40031, while the address stays the same.
        lengths[i] =
            AnswerRequestUnsigned(infos[i], request.size(), "127.0.0.1",
                                  static_cast<uint16_t>(40000 + i), answers[i], kAnswerBufferSize)
                .length;
    }
    // Runs after the loop because it takes the finished length of each answer in the batch.
    SignAnswers(pointers, lengths, kBatch);
    return lengths[kBatch - 1];
}

// The STUN step as a worker drives it: a batch of kBatch Binding requests
// ruled on, then each answered into its slot's buffer.
class StunBatch {
public:
    StunBatch() : step_(kBatch, Endpoints(), "") { MakeAddress("127.0.0.1", 40000, &sender_); }

    // Rules on and answers kBatch copies of request; gives the bytes of the
    // last answer (0 when one was not a success response).
    std::size_t Answer(const Datagram& request)
    {
        // The first pass rules on all slots before the second answers any, so the step has to hold
        // 32 rulings at once. One refused request ends the batch with 0 and no answer written.
        for (int i = 0; i < kBatch; ++i) {
            if (step_.Rule(std::size_t(i), request.data(), request.size(), 0).verdict !=
                Verdict::kAnswer) {
                return 0;
            }
        }
        std::size_t length = 0;
        for (int i = 0; i < kBatch; ++i) {
            length = step_.Answer(std::size_t(i), sender_, answers_[i]).length;
        }
        return length;
    }

private:
    static std::array<OSAL_Inet_Addr, kEndpointCount> Endpoints()
    {
        std::array<OSAL_Inet_Addr, kEndpointCount> endpoints{};
        const char* hosts[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"};
        for (std::size_t i = 0; i < kEndpointCount; ++i) {
            MakeAddress(hosts[i], static_cast<uint16_t>(3478 + (i & 1)), &endpoints[i]);
        }
        return endpoints;
    }

    StunStep step_;
    OSAL_Inet_Addr sender_;
    uint8_t answers_[kBatch][kStunAnswerBufferSize];
};

// The STUN step's time per Binding request over rounds, and its allocations.
void MeasureStunStep(int rounds, int calls, ResponderFigures* figures)
{
    const Datagram request = Rfc5389BindingRequest(1);
    // The object carries 32 answer buffers, so it lives on the heap; it is made before the
    // counting starts and does not show in the figures.
    auto batch = std::make_unique<StunBatch>();
    figures->stunAnswerBytes = batch->Answer(request);
    if (figures->stunAnswerBytes == 0) {
        throw std::runtime_error("the STUN step does not answer the bench's Binding request");
    }
    std::vector<double> times;
    volatile std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        times.push_back(
            NanosPerCall(calls / kBatch, [&] { sink = sink + batch->Answer(request); }) / kBatch);
    }
    StartCountingAllocations();
    for (int i = 0; i < calls / kBatch; ++i) {
        batch->Answer(request);
    }
    // The divisor is the number of requests really sent, calls rounded down to whole batches. The
    // field holds whole numbers: 625 allocations over 20,000 requests show as 0.
    figures->stunAllocationsPerRequest =
        StopCountingAllocations() / uint64_t(calls / kBatch * kBatch);
    figures->stunNs = Median(times);
}

}  // namespace

ResponderFigures MeasureResponder(int rounds)
{
    constexpr int kCalls = 20000;
    const Datagram request = NatwickRequests().front();
    uint8_t answer[kAnswerBufferSize];
    // This call also leaves an answer in the buffer, whose length sets the size of the body that
    // the MD5 rounds digest.
    const Response response = RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000,
                                                answer, sizeof answer);
    if (response.verdict != Verdict::kAnswer) {
        throw std::runtime_error("the responder does not answer the bench's request");
    }
    ResponderFigures figures;
    figures.answerBodyBytes = response.length - NAT_MSG_HEADER_SIZE - NAT_MSG_DIGEST_SIZE;
    std::vector<double> responder;
    std::vector<double> md5;
    std::vector<double> ratios;
    std::vector<double> batched;
    volatile std::size_t sink = 0;
    for (int round = 0; round < 3 * rounds; ++round) {
        responder.push_back(NanosPerCall(kCalls, [&] {
            sink = sink + RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000,
                                            answer, sizeof answer)
                              .length;
        }));
        // Digests the body that the responder has just written to answer, past its header, so both
        // timings concern the same bytes.
        md5.push_back(NanosPerCall(kCalls, [&] {
            uint8_t digest[Md5::kDigestSize];
            Md5::Digest(answer + NAT_MSG_HEADER_SIZE, figures.answerBodyBytes, digest);
            sink = sink + digest[0];
        }));
        // Divides two timings taken one after the other, so a slow spell of the machine weighs on
        // both. The median of these ratios need not equal responderNs / md5Ns.
        ratios.push_back(responder.back() / md5.back());
        batched.push_back(
            NanosPerCall(kCalls / kBatch, [&] { sink = sink + AnswerBatch(request); }) / kBatch);
    }
    StartCountingAllocations();
    for (int i = 0; i < kCalls; ++i) {
        RespondToDatagram(request.data(), request.size(), "127.0.0.1", 40000, answer,
                          sizeof answer);
    }
    figures.allocationsPerRequest = StopCountingAllocations() / kCalls;
    figures.responderNs = Median(responder);
    figures.md5Ns = Median(md5);
    figures.ratio = Median(ratios);
    figures.batchedNs = Median(batched);
    MeasureStunStep(3 * rounds, kCalls, &figures);
    return figures;
}
