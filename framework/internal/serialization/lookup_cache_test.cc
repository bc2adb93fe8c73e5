#include "ravo/framework/internal/serialization/lookup_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ravo::serialization {
namespace {

// Writers keep replacing the entries of a few ways while readers look: an
// entry read is always one that was written whole, never words of two.
TEST(SharedLookupCache, ReadsWholeEntriesWhileOthersWrite) {
  constexpr size_t kWays = 4;
  SharedLookupCache<3, kWays> cache;
  SharedLookupCache<3, kWays>::Entry e;
  ASSERT_TRUE(cache.Get(1, &e));  // empty ways read as zeros
  EXPECT_EQ(e, (SharedLookupCache<3, kWays>::Entry{0, 0, 0}));
  cache.Put(kWays + 1, {7, 8, 9});  // ways wrap around
  ASSERT_TRUE(cache.Get(1, &e));
  EXPECT_EQ(e, (SharedLookupCache<3, kWays>::Entry{7, 8, 9}));

  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, hits{0};
  std::atomic<int> writing{0};  // writers that have written once
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
        const uint64_t key = k * 4 + static_cast<uint64_t>(w);
        cache.Put(key, {key, key * 3, ~key});
        if (k == 1) writing.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // Readers start once every writer is under way, and read until they
      // have met plenty of written entries: on a loaded machine a writer may
      // get no core for a while.
      while (writing.load() < 3) std::this_thread::yield();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (long i = 0; i < 200000 || (hits.load(std::memory_order_relaxed) < 1000 &&
                                       std::chrono::steady_clock::now() < deadline);
           ++i) {
        SharedLookupCache<3, kWays>::Entry got;
        if (!cache.Get(static_cast<size_t>(i), &got) || got[0] == 0 || got[0] == 7) continue;
        hits.fetch_add(1, std::memory_order_relaxed);
        if (got[1] != got[0] * 3 || got[2] != ~got[0]) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop.store(true);
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace ravo::serialization
