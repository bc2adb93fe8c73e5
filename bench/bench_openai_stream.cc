// Streamed chat completions over loopback: the scripted server streams
// 10,000 small content chunks; the client reads them through the client
// library alone, and through the chat model (stream task, pipe,
// message conversion).
//
// The server runs as its own process (scripted-model-server), so the
// process CPU time measured here is the client's alone: "cpu_ns_per_chunk"
// is client CPU per chunk (all client threads), "switches_per_kchunk" the
// client's context switches per thousand chunks (voluntary ones: a thread
// went to sleep; forced ones: the scheduler took its core away), and
// items_per_second is chunks per second of wall time.
//
// When the benchmark is pinned (taskset), the server runs on the cores the
// benchmark was not given, so that "pinned to two cores" means two cores
// for the client's threads rather than two cores shared with the server.
// Unpinned, the server may run anywhere.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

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

double ProcessSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// Gives the calling thread, for the spawn of the server, the cores outside
// the benchmark's own set; restores the set when it goes away. A child
// process inherits the mask of the thread that starts it.
class ServerCores {
 public:
  ServerCores() {
    if (sched_getaffinity(0, sizeof own_, &own_) != 0) return;
    cpu_set_t others;
    CPU_ZERO(&others);
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    for (long i = 0; i < n && i < CPU_SETSIZE; ++i) {
      if (!CPU_ISSET(i, &own_)) CPU_SET(i, &others);
    }
    moved_ = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
  }
  ~ServerCores() {
    if (moved_) sched_setaffinity(0, sizeof own_, &own_);
  }
  ServerCores(const ServerCores&) = delete;
  ServerCores& operator=(const ServerCores&) = delete;

 private:
  cpu_set_t own_{};
  bool moved_ = false;
};

// The scripted server in a child process, for the whole program run.
const std::string& ServerURL() {
  static const std::string* url = [] {
    ServerCores cores;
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

// CPU time and context switches of the measured rounds.
struct Usage {
  double cpu = 0;
  double switches = 0;
};

// The process's counters at one moment.
struct Snapshot {
  double cpu = ProcessCPUNanos();
  double switches = ProcessSwitches();
};

// Adds what the process used since `start` to `u`.
void AddSince(Usage& u, const Snapshot& start) {
  Snapshot now;
  u.cpu += now.cpu - start.cpu;
  u.switches += now.switches - start.switches;
}

void Finish(benchmark::State& state, const Usage& u) {
  const double chunks = static_cast<double>(state.iterations() * kChunks);
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["cpu_ns_per_chunk"] = u.cpu / chunks;
  state.counters["switches_per_kchunk"] = u.switches * 1000 / chunks;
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
  Usage used;
  for (auto _ : state) {
    Snapshot start;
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
    AddSince(used, start);
    if (n != kChunks) return state.SkipWithError("chunks lost");
  }
  Finish(state, used);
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
  Usage used;
  for (auto _ : state) {
    Snapshot start;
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
    AddSince(used, start);
    // The usage the model asks for arrives as one more message at the end.
    if (n != kChunks + 1) return state.SkipWithError("messages lost");
  }
  Finish(state, used);
}
BENCHMARK(BM_ChatModelStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
