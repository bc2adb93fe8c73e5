// Chunks per second through the stream kinds: a plain pipe with a producer
// thread, copies read by concurrent consumers, and merges of concurrent
// producers. Elements are 64-bit integers, so the figures are the streams'
// own cost per chunk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ravo/framework/schema/stream.h"

namespace ravo::schema {
namespace {

using Chunk = int64_t;

double ProcessCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Context switches of the whole process so far, voluntary (a side went to
// sleep) and forced (the scheduler took the core away, as a woken side does
// when it preempts the one that woke it).
double ProcessSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

struct Start {
  double cpu = ProcessCPUNanos();
  double switches = ProcessSwitches();
};

// Items per second, CPU per chunk of the whole process (both threads) and
// context switches per thousand chunks.
void Finish(benchmark::State& state, const Start& start) {
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ns_per_chunk"] = (ProcessCPUNanos() - start.cpu) / n;
  state.counters["switches_per_kchunk"] = (ProcessSwitches() - start.switches) * 1000 / n;
}

void Produce(StreamWriter<Chunk> sw, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (sw.Send(i)) break;
  }
  sw.Close();
}

// One producer thread, the benchmark thread receives.
void BM_Pipe(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  auto [sr, sw] = Pipe<Chunk>(capacity);
  Start start;
  std::thread producer(Produce, std::move(sw), static_cast<int64_t>(state.max_iterations));
  for (auto _ : state) {
    auto item = sr.Recv();
    benchmark::DoNotOptimize(item);
  }
  sr.Close();
  producer.join();
  Finish(state, start);
}
BENCHMARK(BM_Pipe)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// The reference for BM_Pipe: a bounded queue under one mutex with two
// condition variables, the plain design a pipe must never fall behind when
// its two sides share a core.
void BM_MutexQueue(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<Chunk> q;
  Start start;
  std::thread producer([&, n = static_cast<int64_t>(state.max_iterations)] {
    for (int64_t i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> lk(mu);
      not_full.wait(lk, [&] { return q.size() < capacity; });
      q.push_back(i);
      not_empty.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(mu);
    not_empty.wait(lk, [&] { return !q.empty(); });
    Chunk c = q.front();
    q.pop_front();
    not_full.notify_one();
    lk.unlock();
    benchmark::DoNotOptimize(c);
  }
  producer.join();
  Finish(state, start);
}
BENCHMARK(BM_MutexQueue)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// Send and receive on one thread, 16 at a time: the cost without any
// hand-over between threads.
void BM_PipeSameThread(benchmark::State& state) {
  auto [sr, sw] = Pipe<Chunk>(16);
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 16; ++k) sw.Send(i++);
    for (int k = 0; k < 16; ++k) benchmark::DoNotOptimize(sr.Recv());
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PipeSameThread);

// A Pipe(16) source copied three times; two copies are drained by their own
// threads while the benchmark thread reads the third.
void BM_Copy3(benchmark::State& state) {
  auto [sr, sw] = Pipe<Chunk>(16);
  std::thread producer(Produce, std::move(sw), static_cast<int64_t>(state.max_iterations));
  auto copies = sr.Copy(3);
  std::vector<std::thread> others;
  for (int c = 1; c < 3; ++c) {
    others.emplace_back([r = copies[c]]() mutable {
      while (!r.Recv().err) {
      }
      r.Close();
    });
  }
  for (auto _ : state) {
    auto item = copies[0].Recv();
    benchmark::DoNotOptimize(item);
  }
  copies[0].Close();
  producer.join();
  for (auto& t : others) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Copy3)->UseRealTime();

// n producer threads, each into its own Pipe(16), merged into one reader.
void BM_Merge(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const int64_t total = static_cast<int64_t>(state.max_iterations);
  std::vector<StreamReader<Chunk>> readers;
  std::vector<std::thread> producers;
  for (int s = 0; s < sources; ++s) {
    auto [sr, sw] = Pipe<Chunk>(16);
    int64_t n = total / sources + (s < total % sources ? 1 : 0);
    producers.emplace_back(Produce, std::move(sw), n);
    readers.push_back(std::move(sr));
  }
  auto merged = MergeStreamReaders(std::move(readers));
  for (auto _ : state) {
    auto item = merged.Recv();
    benchmark::DoNotOptimize(item);
  }
  merged.Close();
  for (auto& t : producers) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Merge)->Arg(2)->Arg(7)->UseRealTime();

}  // namespace
}  // namespace ravo::schema

BENCHMARK_MAIN();
