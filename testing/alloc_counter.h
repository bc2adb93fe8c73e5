// Counts the heap allocations of the current thread, so that a test or a
// benchmark can show that a path allocates nothing.
//
// Including this header replaces the global operator new and delete of the
// program, so include it in exactly one file of a test or benchmark program.
// Sanitizer runtimes bring their own operator new; there the replacement is
// left out and `kAllocCounting` is false, so callers skip their checks.
//
//   ravo::testing::AllocScope scope;
//   ... code under test ...
//   EXPECT_EQ(scope.count(), 0);
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVO_NO_ALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVO_NO_ALLOC_COUNT 1
#endif

namespace ravo::testing {

#ifdef RAVO_NO_ALLOC_COUNT
inline constexpr bool kAllocCounting = false;
#else
inline constexpr bool kAllocCounting = true;
#endif

inline thread_local bool alloc_counting = false;
inline thread_local long alloc_count = 0;

// Counts this thread's allocations while it lives.
class AllocScope {
 public:
  AllocScope() {
    alloc_count = 0;
    alloc_counting = true;
  }
  ~AllocScope() { alloc_counting = false; }
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;
  long count() const { return alloc_count; }

 private:
};

inline void* CountedAlloc(std::size_t n) {
  if (alloc_counting) ++alloc_count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace ravo::testing

#ifndef RAVO_NO_ALLOC_COUNT
void* operator new(std::size_t n) { return ravo::testing::CountedAlloc(n); }
void* operator new[](std::size_t n) { return ravo::testing::CountedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (ravo::testing::alloc_counting) ++ravo::testing::alloc_count;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (ravo::testing::alloc_counting) ++ravo::testing::alloc_count;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
