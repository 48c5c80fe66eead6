#include "responder_bench.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "allocation_count.h"
#include "protocol/framing.h"
#include "protocol/md5.h"
#include "requests.h"
#include "server/responder/responder.h"
#include "statistics.h"

namespace {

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

constexpr int kBatch = 32;

// Answers kBatch copies of request as a worker answers a batch: their
// digests checked together, each answered, then the answers' digests written
// together. Gives the bytes answered.
std::size_t AnswerBatch(const Datagram& request)
{
    static uint8_t answers[kBatch][kAnswerBufferSize];
    const uint8_t* requests[kBatch];
    std::size_t requestLengths[kBatch];
    Verdict verdicts[kBatch];
    RequestInfo infos[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        requests[i] = request.data();
        requestLengths[i] = request.size();
    }
    CheckRequests(requests, requestLengths, kBatch, verdicts, infos);
    uint8_t* pointers[kBatch];
    std::size_t lengths[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        pointers[i] = answers[i];
        lengths[i] =
            AnswerRequestUnsigned(infos[i], request.size(), "127.0.0.1",
                                  static_cast<uint16_t>(40000 + i), answers[i], kAnswerBufferSize)
                .length;
    }
    SignAnswers(pointers, lengths, kBatch);
    return lengths[kBatch - 1];
}

}  // namespace

ResponderFigures MeasureResponder(int rounds)
{
    constexpr int kCalls = 20000;
    const Datagram request = NatwickRequests().front();
    uint8_t answer[kAnswerBufferSize];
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
        md5.push_back(NanosPerCall(kCalls, [&] {
            uint8_t digest[Md5::kDigestSize];
            Md5::Digest(answer + NAT_MSG_HEADER_SIZE, figures.answerBodyBytes, digest);
            sink = sink + digest[0];
        }));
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
    return figures;
}
