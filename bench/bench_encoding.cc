// Checkpoint encodings: a round trip of a checkpoint-shaped value through the
// internal serializer and the binary encoding, the typed deep copy a graph
// makes of its state, and the join of a long stream of message chunks.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "ravo/framework/internal/core/interrupt.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/internal/serialization/copy.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/register.h"

namespace {

using namespace ravo;

// What a checkpoint holds: a conversation, interrupt addresses and a state map.
struct CheckpointShape {
  // Held by shared pointer, so an entry of State can point at a message that is also in this list,
  // as "last" does in MakeShape.
  std::vector<schema::MessagePtr> Messages;
  std::map<std::string, core::Address> Addresses;
  std::map<std::string, Any> State;
};
RAVO_DESCRIBE(CheckpointShape, RAVO_FIELD(Messages), RAVO_FIELD(Addresses), RAVO_FIELD(State))

void RegisterShape() {
  // The initializer of a function-local static runs once per process, so each benchmark can call
  // this first and only the first call registers. The registration comes before the timed loop and
  // is not measured.
  static bool done = [] {
    schema::RegisterTypes();
    schema::RegisterName<CheckpointShape>("bench_checkpoint_shape");
    return true;
  }();
  (void)done;
}

// Builds the same value on each call, so the benchmarks that use it work on equal data and their
// times and sizes can be compared.
std::shared_ptr<CheckpointShape> MakeShape() {
  auto c = std::make_shared<CheckpointShape>();
  for (int i = 0; i < 20; ++i) {
    auto m = std::make_shared<schema::Message>();
    // Even numbers are user messages and odd ones assistant messages, ten of each; only the
    // assistant ones get a tool call and usage below.
    m->Role = i % 2 ? schema::Assistant : schema::User;
    m->Content = "message number " + std::to_string(i) + " with some ordinary text in it";
    if (i % 2) {
      schema::ToolCall call;
      call.Index = 0;
      call.ID = "call_" + std::to_string(i);
      call.Type = "function";
      call.Function.Name = "BookTicket";
      call.Function.Arguments = R"({"location":"Paris","passenger_name":"Ada","passenger_phone_number":"123"})";
      m->ToolCalls.push_back(call);
      m->ResponseMeta = std::make_shared<schema::ResponseMeta>();
      m->ResponseMeta->FinishReason = "tool_calls";
      m->ResponseMeta->Usage = std::make_shared<schema::TokenUsage>();
      m->ResponseMeta->Usage->PromptTokens = 100 + i;
      m->ResponseMeta->Usage->CompletionTokens = 20;
      // Kept equal to the sum of the two counts above: message 1 has 101 + 20 = 121.
      m->ResponseMeta->Usage->TotalTokens = 120 + i;
    }
    // One string and one int behind Any, so values whose type is known only at run time are part
    // of the work.
    m->Extra = {{"request_id", Any(std::string("req-") + std::to_string(i))}, {"seq", Any(i)}};
    c->Messages.push_back(m);
  }
  for (int i = 0; i < 3; ++i) {
    // The three addresses differ only in the last segment: "id-2" ends in the tool segment with
    // "call_2".
    core::Address a{{"TicketBooker", core::AddressSegmentAgent, ""},
                    {"React", core::AddressSegmentRunnable, ""},
                    {"ToolNode", core::AddressSegmentNode, ""},
                    {"BookTicket", core::AddressSegmentTool, "call_" + std::to_string(i)}};
    c->Addresses["id-" + std::to_string(i)] = a;
  }
  // "last" is the same object as message 19 in Messages, not a copy, so that message is reachable
  // by two paths.
  c->State = {{"iterations", Any(3)}, {"last", Any(c->Messages.back())}, {"note", Any(std::string("x"))}};
  return c;
}

void BM_InternalSerializerRoundTrip(benchmark::State& state) {
  RegisterShape();
  Any v = MakeShape();
  serialization::InternalSerializer s;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = s.Marshal(v);
    Any back;
    Error e = s.Unmarshal(*text, &back);
    benchmark::DoNotOptimize(e);
    // The input never changes, so the size from the last iteration is the one reported.
    bytes = text->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InternalSerializerRoundTrip)->Unit(benchmark::kMicrosecond);

// The encoding half of BM_InternalSerializerRoundTrip alone; the difference between the two times
// is roughly the cost of decoding.
void BM_InternalSerializerMarshal(benchmark::State& state) {
  RegisterShape();
  Any v = MakeShape();
  serialization::InternalSerializer s;
  for (auto _ : state) {
    auto text = s.Marshal(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_InternalSerializerMarshal)->Unit(benchmark::kMicrosecond);

// Takes the same steps as BM_InternalSerializerRoundTrip with the binary encoding, so time and
// "bytes" compare directly.
void BM_BinaryRoundTrip(benchmark::State& state) {
  RegisterShape();
  Any v = MakeShape();
  size_t bytes = 0;
  for (auto _ : state) {
    auto bin = serialization::MarshalBinary(v);
    Any back;
    Error e = serialization::UnmarshalBinary(*bin, &back);
    benchmark::DoNotOptimize(e);
    bytes = bin->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BinaryRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DeepCopy(benchmark::State& state) {
  RegisterShape();
  Any v = MakeShape();
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so the measured time includes releasing
    // it.
    auto copy = serialization::DeepCopy(v);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMicrosecond);

void BM_ConcatMessages10k(benchmark::State& state) {
  std::vector<schema::MessagePtr> chunks;
  for (int i = 0; i < 10000; ++i) {
    auto m = std::make_shared<schema::Message>();
    // Only the first chunk carries a role; the other 9,999 have the empty default.
    m->Role = i == 0 ? schema::Assistant : schema::RoleType();
    m->Content = "tok ";
    if (i % 100 == 0) {
      schema::ToolCall call;
      // Every hundredth chunk has a tool call fragment, 100 in all: chunks 0 to 4900 give index 0
      // and chunks 5000 to 9900 give index 1, 50 fragments each.
      call.Index = i / 5000;
      call.Function.Arguments = "{\"a\":";
      m->ToolCalls.push_back(call);
    }
    chunks.push_back(m);
  }
  for (auto _ : state) {
    auto joined = schema::ConcatMessages(chunks);
    benchmark::DoNotOptimize(joined);
  }
  // Counts chunks, not joins: one iteration adds 10,000 items, so the reported rate is chunks per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chunks.size()));
}
BENCHMARK(BM_ConcatMessages10k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
