// Sets the task pool's thread limit for the lifetime of a test scope and then
// puts the previous limit back.
#pragma once

#include <cstddef>

#include "ravo/platform/task.h"

namespace ravo::testing {

class ScopedMaxThreads {
 public:
  explicit ScopedMaxThreads(size_t n) : previous_(task_internal::SetMaxThreads(n)) {}
  ~ScopedMaxThreads() { task_internal::SetMaxThreads(previous_); }
  ScopedMaxThreads(const ScopedMaxThreads&) = delete;
  ScopedMaxThreads& operator=(const ScopedMaxThreads&) = delete;

 private:
  size_t previous_;
};

}  // namespace ravo::testing
