// The call context: per-call values, cancellation and deadlines.
//
// A `Context` travels down every call that may block, stream or run for a
// while. It is an immutable, cheap-to-copy handle (one shared pointer) to a
// chain of nodes; every change makes a derived context whose chain ends in the
// one it came from, so the parent is never altered:
//
//   WithValue(ctx, key, v)     adds a value under a key; lookups walk the chain
//                              newest first, so a newer value shadows an older
//                              one of the same key.
//   WithCancel(ctx)            a context cancelled by its CancelFunc or when
//                              ctx is cancelled, whichever comes first.
//   WithDeadline(ctx, t)       the same, and cancelled at t at the latest.
//   WithTimeout(ctx, d)        WithDeadline(ctx, now + d).
//
// A cancelled context reports `Done()`, and `Err()` says why: `ErrCanceled`
// or `ErrDeadlineExceeded`. A context cancelled because its parent was carries
// the parent's error. Cancelling never affects the parent.
//
// Keys are objects whose address is their identity, declared once per use:
//
//   static const ContextKey<RunInfo> kRunInfoKey;
//   ctx = WithValue(ctx, kRunInfoKey, info);
//   if (const RunInfo* info = Value(ctx, kRunInfoKey)) ...
//
// `OnCancel` registers a callback that runs once when the context is
// cancelled, on the thread that cancels it (the caller of a CancelFunc, the
// process-wide deadline timer, or the registering thread itself when the
// context is already cancelled). Callbacks must be short and must not block:
// they are meant to wake a waiter or abort a transfer. An exception escaping a
// callback ends the process.
//
// Deadlines are served by one process-wide timer thread, started on the first
// deadline and stopped again after a short idle period; a context that is
// cancelled or dropped before its deadline removes its timer at once.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ravo/platform/error.h"

namespace ravo {

// "context canceled": the context's CancelFunc was called (or a parent's was).
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

// A key for values of type T. Its address identifies it, so declare keys as
// static objects and never copy them.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace context_internal {
struct CancelState;

// One link of a context chain. A node either opens a cancellation scope (no
// key) or carries one value under a key; the value lives in the same
// allocation as the node (see ValueNode), so adding a value costs one
// allocation.
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;           // null on the node that opens a cancellation scope
  const void* value = nullptr;         // the value stored under key, inside this node's allocation
  std::shared_ptr<CancelState> scope;  // the nearest cancellation scope, or null
};

// Carries `held` under `k`. Made in place and never moved: `value` points
// into the node itself.
template <typename T>
struct ValueNode : Node {
  ValueNode(const void* k, T v) : held(std::move(v)) {
    key = k;
    value = &held;
  }
  ValueNode(const ValueNode&) = delete;
  ValueNode& operator=(const ValueNode&) = delete;
  const T held;
};
}  // namespace context_internal

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The background context: no values, never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether the context has been cancelled.
  bool Done() const;
  // Null while not cancelled; afterwards ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The time at which the context will be cancelled by a deadline (its own or
  // an ancestor's, whichever is earliest), if any.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context is cancelled or the time has passed, and
  // returns whether it was cancelled.
  bool Wait(Clock::duration timeout) const;
  bool WaitUntil(TimePoint t) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const context_internal::Node> node_;
};

// Cancels its context with ErrCanceled. Calling it again, or after the
// context was cancelled otherwise, does nothing. Dropping it without calling
// it is allowed: the context then ends with its parent or deadline.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Context::TimePoint deadline);
CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout);

// The registration of an OnCancel callback. Destroying it, or calling
// Unregister, removes the callback; if the callback is running on another
// thread at that moment, both wait until it has finished, so that whatever the
// callback touches may be freed right afterwards. (Do not unregister while
// holding a lock the callback takes.) Move-only.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Unregister(); }

  // Removes the callback. Returns true when the callback had not started and
  // now never will; false when it has already run (or is empty).
  bool Unregister();

 private:
  friend struct ContextAccess;
  CancelRegistration(std::shared_ptr<context_internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

// Runs `callback` once when `ctx` is cancelled; at once, on this thread, when
// it already is. A context that can never be cancelled never runs it.
CancelRegistration OnCancel(const Context& ctx, std::function<void()> callback);

namespace context_internal {
// Hangs `node` (key and value already set) below `parent`.
Context Link(const Context& parent, std::shared_ptr<Node> node);
const void* RawValue(const Context& ctx, const void* key);
}  // namespace context_internal

// A context carrying `value` under `key`.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::type_identity_t<T> value) {
  return context_internal::Link(parent, std::make_shared<context_internal::ValueNode<T>>(&key, std::move(value)));
}

// The newest value stored under `key`, or nullptr. The pointer stays valid as
// long as `ctx` (or any context derived from it) lives.
template <typename T>
const T* Value(const Context& ctx, const ContextKey<T>& key) {
  return static_cast<const T*>(context_internal::RawValue(ctx, &key));
}

}  // namespace ravo
