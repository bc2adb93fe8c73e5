// A small lookup cache shared by every thread of the process.
//
// `SharedLookupCache<kWords, kWays>` is direct-mapped: way i holds one entry
// of kWords 64-bit words. Callers pick the way from their key, put the key
// into the entry beside the answer, and compare it on the way back. It takes
// the place of one cache per thread where the answers are the same for every
// thread (type descriptors, plans), so that a thousand threads do not each
// carry the same few KiB in their thread-local storage.
//
// Neither side ever waits. Each way has a sequence number, odd while an entry
// is being written: a reader that meets a write, or sees the number change
// under it, takes a miss; a writer that meets another write drops its entry.
// Empty ways read as all-zero entries.
//
// Thread-safe. Meant for objects of static storage duration (`constinit`).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ravo::serialization {

template <size_t kWords, size_t kWays>
class SharedLookupCache {
 public:
  using Entry = std::array<uint64_t, kWords>;

  constexpr SharedLookupCache() = default;
  SharedLookupCache(const SharedLookupCache&) = delete;
  SharedLookupCache& operator=(const SharedLookupCache&) = delete;

  // The whole entry of way `i % kWays`; false while it is being written.
  bool Get(size_t i, Entry* out) const {
    const Way& w = ways_[i % kWays];
    const uint64_t seq = w.seq.load(std::memory_order_acquire);
    if (seq & 1) return false;
    for (size_t k = 0; k < kWords; ++k) (*out)[k] = w.words[k].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return w.seq.load(std::memory_order_relaxed) == seq;
  }

  // Replaces the entry of way `i % kWays`, unless another thread is writing it.
  void Put(size_t i, const Entry& e) {
    Way& w = ways_[i % kWays];
    uint64_t seq = w.seq.load(std::memory_order_relaxed);
    if ((seq & 1) || !w.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t k = 0; k < kWords; ++k) w.words[k].store(e[k], std::memory_order_relaxed);
    w.seq.store(seq + 2, std::memory_order_release);
  }

 private:
  struct Way {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> words[kWords] = {};
  };
  Way ways_[kWays] = {};
};

// The word form of a pointer kept in an entry, and back.
inline uint64_t CacheWord(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T>
const T* CachePointer(uint64_t w) {
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(w));
}

}  // namespace ravo::serialization
