// Cost of the line codec for the requests the programs send and the replies they read, in ns per
// line (Google Benchmark).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "message.h"
#include "message_serialization.h"

namespace {

// One benchmark input; name becomes the report label, so the Arg index need not be looked up by
// hand.
struct Case {
    const char *name;
    Message message;
};

// The table is built on the first call, which comes from all_cases while the benchmarks are being
// registered, before main's body runs. Later calls return the same vector, so the indices handed
// to Arg keep their meaning.
const std::vector<Case> &cases() {
    static const std::vector<Case> s_cases = {
        {"LOGIN", Message(MessageType::LOGIN, {"alice"})},
        {"GET", Message(MessageType::GET, {"accounts", "balance"})},
        {"TOP", Message(MessageType::TOP, {})},
        {"PUSH", Message(MessageType::PUSH, {"1234567"})},
        {"SET", Message(MessageType::SET, {"accounts", "balance"})},
        {"BYE", Message(MessageType::BYE, {})},
        {"OK", Message(MessageType::OK, {})},
        {"DATA", Message(MessageType::DATA, {"1234567"})},
        {"ERROR", Message(MessageType::ERROR, {"no such table"})},
        // The longest value a line carries, where the validity check's cost per byte shows.
        {"PUSH_1018", Message(MessageType::PUSH, {std::string(1018, '7')})},
    };
    return s_cases;
}

// state.range(0) is the index that all_cases registered: 3, for example, selects the PUSH case
// with 1234567.
void encode_line(benchmark::State &state) {
    const Message &message = cases()[static_cast<size_t>(state.range(0))].message;
    // Declared outside the timed loop, so that one string serves all iterations and its capacity
    // can be reused.
    std::string encoded;
    for (auto _ : state) {
        MessageSerialization::encode(message, encoded);
        benchmark::DoNotOptimize(encoded);
    }
    state.SetLabel(cases()[static_cast<size_t>(state.range(0))].name);
}

// The line is encoded once before the loop, so that only decode is timed.
void decode_line(benchmark::State &state) {
    std::string encoded;
    MessageSerialization::encode(cases()[static_cast<size_t>(state.range(0))].message, encoded);
    Message message;
    for (auto _ : state) {
        MessageSerialization::decode(encoded, message);
        benchmark::DoNotOptimize(message);
    }
    state.SetLabel(cases()[static_cast<size_t>(state.range(0))].name);
}

void all_cases(benchmark::internal::Benchmark *benchmark) {
    for (size_t i = 0; i < cases().size(); ++i) {
        benchmark->Arg(static_cast<int64_t>(i));
    }
}

}  // namespace

BENCHMARK(encode_line)->Apply(all_cases);
BENCHMARK(decode_line)->Apply(all_cases);

BENCHMARK_MAIN();
