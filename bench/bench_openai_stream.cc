// Streamed chat completions over loopback: the scripted server streams
// 10,000 small content chunks; the client reads them through the client
// library alone, and through the chat model (stream task, pipe,
// message conversion).
//
// The server runs as its own process (scripted-model-server), so the
// process CPU time measured here is the client's alone: "cpu_ns_per_chunk"
// is client CPU per chunk (all client threads), and items_per_second is
// chunks per second of wall time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "ravo/ext/components/model/openai/chatmodel.h"
#include "ravo/ext/libs/acl/openai/client.h"
#include "ravo/platform/eof.h"
#include "ravo/tools/scripted_server_process.h"

namespace {

constexpr int kChunks = 10000;

double ProcessCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The scripted server in a child process, for the whole program run.
const std::string& ServerURL() {
  static const std::string* url = [] {
    auto p = ravo::tools::ScriptedServerProcess::Spawn(
        RAVO_SCRIPTED_SERVER_PATH,
        R"({"loop":true,"turns":[{"chunks":[{"choices":[{"index":0,"delta":{"content":"tok"}}]}],"repeat_chunks":)" +
            std::to_string(kChunks) + "}]}");
    if (!p.ok()) {
      std::fprintf(stderr, "%s\n", p.error().message().c_str());
      return new std::string();
    }
    // Kept until the program ends; the destructor stops the server.
    static std::unique_ptr<ravo::tools::ScriptedServerProcess> keep = std::move(*p);
    return new std::string(keep->BaseURL());
  }();
  return *url;
}

void Finish(benchmark::State& state, double cpu_ns) {
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["cpu_ns_per_chunk"] = cpu_ns / static_cast<double>(state.iterations() * kChunks);
}

void BM_ClientLibraryStream(benchmark::State& state) {
  const std::string& url = ServerURL();
  if (url.empty()) return state.SkipWithError("scripted-model-server did not start");
  ravo::acl::openai::ClientConfig cfg = ravo::acl::openai::DefaultConfig("bench-key");
  cfg.BaseURL = url;
  ravo::acl::openai::Client client(cfg);
  ravo::acl::openai::ChatCompletionRequest req;
  req.Model = "bench";
  ravo::acl::openai::ChatCompletionMessage hi;
  hi.Role = "user";
  hi.Content = "hi";
  req.Messages.push_back(hi);
  req.Stream = true;
  double cpu = 0;
  for (auto _ : state) {
    double start = ProcessCPUNanos();
    auto s = client.CreateChatCompletionStream(ravo::Context(), req);
    if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
    int n = 0;
    for (;;) {
      auto chunk = (*s)->Recv();
      if (!chunk.ok()) {
        if (chunk.error() != ravo::ErrEOF) return state.SkipWithError(chunk.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(chunk->Choices.data());
      ++n;
    }
    cpu += ProcessCPUNanos() - start;
    if (n != kChunks) return state.SkipWithError("chunks lost");
  }
  Finish(state, cpu);
}
BENCHMARK(BM_ClientLibraryStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatModelStream(benchmark::State& state) {
  const std::string& url = ServerURL();
  if (url.empty()) return state.SkipWithError("scripted-model-server did not start");
  ravo::openai::ChatModelConfig cfg;
  cfg.APIKey = "bench-key";
  cfg.BaseURL = url;
  cfg.Model = "bench";
  auto cm = ravo::openai::NewChatModel(ravo::Context(), cfg);
  if (!cm.ok()) return state.SkipWithError(cm.error().message().c_str());
  std::vector<ravo::schema::MessagePtr> in = {ravo::schema::UserMessage("hi")};
  double cpu = 0;
  for (auto _ : state) {
    double start = ProcessCPUNanos();
    auto s = (*cm)->Stream(ravo::Context(), in);
    if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
    int n = 0;
    for (;;) {
      auto [m, err] = s->Recv();
      if (err == ravo::ErrEOF) break;
      if (err) return state.SkipWithError(err.message().c_str());
      benchmark::DoNotOptimize(m.get());
      ++n;
    }
    cpu += ProcessCPUNanos() - start;
    // The usage the model asks for arrives as one more message at the end.
    if (n != kChunks + 1) return state.SkipWithError("messages lost");
  }
  Finish(state, cpu);
}
BENCHMARK(BM_ChatModelStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
