// The review round trip of the ticket agent with a scripted in-process
// model: run to the interrupt, resume with "no need to edit", run to the
// final answer.
//
//   BM_ReviewRoundTrip     one round trip at a time: time per round trip, the
//                          CPU time of the whole process per round trip (all
//                          threads, process_cpu_us), the context switches of
//                          the whole process per round trip (ctx_switches:
//                          every time a thread gave up its core, waiting or
//                          preempted) and the size of the agent checkpoint it
//                          writes.
//   BM_CheckpointCoding    the coding share of a round trip alone: the agent
//                          checkpoint of the interrupt encoded and decoded,
//                          and the graph checkpoint inside it decoded.
//   BM_CheckpointCodingPart the three parts of BM_CheckpointCoding alone:
//                          /0 encoding the agent checkpoint, /1 decoding
//                          it, /2 decoding the graph checkpoint inside it.
//   BM_ConcurrentRoundTrips 1,000 and 10,000 round trips at once, the model
//                          waiting 20 ms per answer: wall time of the last
//                          of three rounds (wall_ms, the pool's threads
//                          already started) and of the first (first_wall_ms,
//                          threads started on the way) against the
//                          ideal 40 ms (two answers per round trip), peak
//                          resident memory (VmHWM), the heap in use when the
//                          thread count peaked (peak_heap_MiB, the largest of
//                          the rounds) and after the last round, with every
//                          round trip done (idle_heap_MiB: what the threads
//                          keep between runs), the peak number of threads
//                          of the process while they run (sampled every
//                          millisecond) and of the task pool (exact), how many
//                          round trips failed (must be 0) and how many ended
//                          because a task could not start (no_task: the pool's
//                          thread limit was reached).
//
// B6, the review through the SQLite store (a file in a fresh temporary
// folder; arg 1: synchronous=FULL, every write on disk when it returns;
// arg 0: synchronous=NORMAL):
//
//   BM_SqliteReviewStoreOps   the store's part of one review, on the agent's
//                             real checkpoint: written at the interrupt,
//                             claimed, read, deleted after the resume; with
//                             the bytes the checkpoint takes and the bytes
//                             stored for it (the sealed entry).
//   BM_SqliteReviewRoundTrip  BM_ReviewRoundTrip with the runner over the
//                             SQLite store (claim and delete included).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravo/bench/scripted_ticket_model.h"
#include "ravo/examples/adk/common/store/store.h"
#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"
#include "ravo/ext/stores/sqlite/sqlite_store.h"
#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/store/envelope.h"
#include "ravo/platform/task.h"
#include "ravo/testing/temp_dir.h"

namespace {

using namespace ravo;
using schema::MessagePtr;

struct RoundTrip {
  bool ok = false;               // interrupted once, then the tool answered "success" and the model answered
  bool noTask = false;           // ended with the error of a task that could not start
  size_t checkpointBytes = 0;    // the agent checkpoint written at the interrupt
  std::string checkpoint;        // its bytes, when asked for
};

// CPU time of the whole process so far (every thread), in microseconds.
double ProcessCPUMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Context switches of the whole process so far (every thread, voluntary and
// involuntary).
double ProcessContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

RoundTrip OneRoundTrip(const adk::AgentPtr& agent,
                       std::shared_ptr<store::CheckPointStore> store = examples::store::NewInMemoryStore(),
                       bool keepCheckpoint = false) {
  RoundTrip rt;
  const Context ctx;
  auto runner = adk::NewRunner(ctx, {agent, false, store});
  adk::AgentEventPtr last;
  bool booked = false;
  auto failedFor = [&rt, &last] {
    rt.noTask = last != nullptr && As<TaskStartError>(last->Err) != nullptr;
    return rt;
  };
  if (!bench::Drain(runner->Query(ctx, examples::reviewedit::kUserQuery, {adk::WithCheckPointID("1")}), &last, &booked))
    return failedFor();
  if (last == nullptr || last->Action == nullptr || last->Action->Interrupted == nullptr ||
      last->Action->Interrupted->InterruptContexts.empty())
    return rt;
  const auto& point = last->Action->Interrupted->InterruptContexts.front();
  const auto* info = point->Info.As<examples::tool::ReviewEditInfoPtr>();
  if (info == nullptr || *info == nullptr) return rt;
  (*info)->ReviewResult = std::make_shared<examples::tool::ReviewEditResult>();
  (*info)->ReviewResult->NoNeedToEdit = true;
  {
    // Read and let go before the resume: the copy is the harness's own and
    // must not count in the memory of the runs that wait on the model.
    auto saved = store->Get(ctx, "1");
    if (saved.ok() && saved->has_value()) {
      rt.checkpointBytes = (*saved)->size();
      if (keepCheckpoint) rt.checkpoint = std::move(**saved);
    }
  }

  auto resumed = runner->TargetedResume(ctx, "1", {{point->ID, Any(*info)}});
  if (!resumed.ok()) return rt;
  last = nullptr;
  if (!bench::Drain(*resumed, &last, &booked)) return failedFor();
  rt.ok = booked && last != nullptr && last->Action == nullptr;
  return rt;
}

void BM_ReviewRoundTrip(benchmark::State& state) {
  auto agent = examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(0)));
  size_t bytes = 0, failed = 0;
  const double cpuStart = ProcessCPUMicros();
  const double switchesStart = ProcessContextSwitches();
  for (auto _ : state) {
    RoundTrip rt = OneRoundTrip(agent);
    bytes = rt.checkpointBytes;
    if (!rt.ok) ++failed;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["process_cpu_us"] = (ProcessCPUMicros() - cpuStart) / n;
  state.counters["ctx_switches"] = (ProcessContextSwitches() - switchesStart) / n;
  state.counters["checkpoint_bytes"] = static_cast<double>(bytes);
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("a round trip failed");
}
BENCHMARK(BM_ReviewRoundTrip)->Unit(benchmark::kMicrosecond);

// The agent checkpoint the ticket agent writes at its interrupt, its bytes,
// and the bytes of the graph checkpoint kept in its interrupt state; false
// (with the benchmark skipped) when there is none.
bool CheckpointToCode(benchmark::State& state, adk::adkSerialization* rec, std::string* bytes) {
  auto agent = examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(0)));
  RoundTrip rt = OneRoundTrip(agent, examples::store::NewInMemoryStore(), /*keepCheckpoint=*/true);
  if (!rt.ok || serialization::UnmarshalBinary(rt.checkpoint, rec)) {
    state.SkipWithError("no checkpoint to code");
    return false;
  }
  *bytes = rt.checkpoint;
  return true;
}

std::string GraphCheckpointOf(const adk::adkSerialization& rec) {
  std::string graphBytes;
  for (const auto& [id, st] : rec.InterruptID2State) {
    if (const auto* b = st.State.As<std::string>()) graphBytes = *b;
  }
  return graphBytes;
}

void BM_CheckpointCoding(benchmark::State& state) {
  adk::adkSerialization rec;
  std::string stored;
  if (!CheckpointToCode(state, &rec, &stored)) return;
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = serialization::MarshalBinary(Any(rec));
    adk::adkSerialization back;
    Error e = serialization::UnmarshalBinary(*encoded, &back);
    // The agent decodes the graph checkpoint kept in the interrupt state.
    auto cp = std::make_shared<compose::checkpoint>();
    Error e2 = serialization::UnmarshalBinary(GraphCheckpointOf(back), &cp);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(e2);
    bytes = encoded->size();
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CheckpointCoding)->Unit(benchmark::kMicrosecond);

void BM_CheckpointCodingPart(benchmark::State& state) {
  adk::adkSerialization rec;
  std::string stored;
  if (!CheckpointToCode(state, &rec, &stored)) return;
  const std::string graphBytes = GraphCheckpointOf(rec);
  const int part = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (part == 0) {
      auto encoded = serialization::MarshalBinary(Any(rec));
      benchmark::DoNotOptimize(encoded);
    } else if (part == 1) {
      adk::adkSerialization back;
      Error e = serialization::UnmarshalBinary(stored, &back);
      benchmark::DoNotOptimize(e);
    } else {
      auto cp = std::make_shared<compose::checkpoint>();
      Error e2 = serialization::UnmarshalBinary(graphBytes, &cp);
      benchmark::DoNotOptimize(e2);
    }
  }
}
BENCHMARK(BM_CheckpointCodingPart)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A number field of /proc/self/status ("VmHWM:", "Threads:"), 0 when absent.
double ProcStatus(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
  }
  return 0;
}

// Peak resident memory of the process so far, in MiB.
double PeakRSSMiB() { return ProcStatus("VmHWM:") / 1024.0; }

// Heap memory the allocator has handed out and not got back, in MiB: live
// blocks, blocks kept in its per-thread caches and large mapped blocks.
double HeapInUseMiB() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

// Samples the thread count of the process every millisecond until stopped
// and keeps the largest, with the heap in use when it was reached (read only
// at a new peak: reading it visits every arena).
class ThreadPeakSampler {
 public:
  ThreadPeakSampler()
      : sampler_([this] {
          while (!stop_.load()) {
            const auto n = static_cast<int>(ProcStatus("Threads:"));
            if (n > peak_.load()) {
              peak_.store(n);
              heapAtPeak_.store(HeapInUseMiB());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ThreadPeakSampler() { Stop(); }
  int Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }
  double HeapAtPeakMiB() const { return heapAtPeak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::atomic<double> heapAtPeak_{0};
  std::thread sampler_;
};

void BM_ConcurrentRoundTrips(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto agent = examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(20)));
  // Runs that could not get a thread (the driver's own task or one inside
  // the run) are counted apart from runs that failed otherwise.
  std::atomic<int> failed{0}, noTask{0};
  double wallMs = 0, firstWallMs = 0;
  int peakThreads = 0;
  double heapAtPeak = 0, heapAfter = 0;
  task_internal::ResetPeak();
  for (auto _ : state) {
    std::latch done(n);
    ThreadPeakSampler threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (Go([&] {
            RoundTrip rt = OneRoundTrip(agent);
            if (!rt.ok) (rt.noTask ? noTask : failed).fetch_add(1);
            done.count_down();
          })) {
        noTask.fetch_add(1);
        done.count_down();
      }
    }
    done.wait();
    wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wallMs / 1000.0);
    if (firstWallMs == 0) firstWallMs = wallMs;
    peakThreads = std::max(peakThreads, threads.Stop());
    heapAtPeak = std::max(heapAtPeak, threads.HeapAtPeakMiB());
    heapAfter = HeapInUseMiB();
  }
  state.counters["wall_ms"] = wallMs;
  state.counters["first_wall_ms"] = firstWallMs;
  state.counters["ideal_ms"] = 40;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.counters["peak_heap_MiB"] = heapAtPeak;
  state.counters["idle_heap_MiB"] = heapAfter;
  state.counters["peak_threads"] = peakThreads;
  state.counters["peak_pool_threads"] = static_cast<double>(task_internal::Stats().peak);
  state.counters["failed"] = failed.load();
  state.counters["no_task"] = noTask.load();
  if (failed.load() > 0) state.SkipWithError("a round trip failed");
}
BENCHMARK(BM_ConcurrentRoundTrips)->Arg(1000)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<sqlitestore::SqliteStore> OpenBenchStore(benchmark::State& state, const testing::TempDir& dir) {
  auto s = sqlitestore::NewSqliteStore(Context(), {.Path = dir.path() + "/checkpoints.db", .Durable = state.range(0) != 0});
  if (!s.ok()) {
    state.SkipWithError(s.error().message().c_str());
    return nullptr;
  }
  return *s;
}

// The checkpoint the ticket agent writes at its interrupt.
std::string TicketCheckpoint() {
  auto agent = examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(0)));
  auto store = examples::store::NewInMemoryStore();
  auto runner = adk::NewRunner(Context(), {agent, false, store});
  adk::AgentEventPtr last;
  bool booked = false;
  bench::Drain(runner->Query(Context(), examples::reviewedit::kUserQuery, {adk::WithCheckPointID("1")}), &last, &booked);
  auto saved = store->Get(Context(), "1");
  return saved.ok() && saved->has_value() ? **saved : std::string();
}

void BM_SqliteReviewStoreOps(benchmark::State& state) {
  testing::TempDir dir;
  auto s = OpenBenchStore(state, dir);
  if (!s) return;
  const std::string checkpoint = TicketCheckpoint();
  if (checkpoint.empty()) return state.SkipWithError("no checkpoint at the interrupt");
  const Context ctx;
  size_t failed = 0;
  for (auto _ : state) {
    bool ok = !s->Set(ctx, "1", checkpoint);
    ok = ok && !s->Claim(ctx, "1", std::chrono::minutes(5));
    auto got = s->Get(ctx, "1");
    ok = ok && got.ok() && got->has_value() && (*got)->size() == checkpoint.size();
    ok = ok && !s->Delete(ctx, "1");
    if (!ok) ++failed;
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(checkpoint.size());
  state.counters["stored_bytes"] = static_cast<double>(store::Seal(checkpoint).size());
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("a store call failed");
}
BENCHMARK(BM_SqliteReviewStoreOps)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SqliteReviewRoundTrip(benchmark::State& state) {
  testing::TempDir dir;
  auto s = OpenBenchStore(state, dir);
  if (!s) return;
  auto agent = examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(0)));
  size_t bytes = 0, failed = 0;
  for (auto _ : state) {
    RoundTrip rt = OneRoundTrip(agent, s);
    bytes = rt.checkpointBytes;
    if (!rt.ok) ++failed;
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(bytes);
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("a round trip failed");
}
BENCHMARK(BM_SqliteReviewRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
