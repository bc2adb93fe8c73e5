#include "ravo/platform/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ravo/platform/context_pair.h"

namespace ravo {

namespace {

// The records behind the sentinels are never freed: the deadline timer may
// still cancel contexts while static objects are being destroyed at exit.
const Error& Canceled() {
  static const Error* err = new Error(Error::New("context canceled"));
  return *err;
}
const Error& DeadlineExceeded() {
  static const Error* err = new Error(Error::New("context deadline exceeded"));
  return *err;
}

}  // namespace

const Error ErrCanceled = Canceled();
const Error ErrDeadlineExceeded = DeadlineExceeded();

namespace context_internal {

// The cancellation scope of a context made by WithCancel or WithDeadline.
// Contexts derived from it by WithValue share it. A scope is linked to its
// parent scope through an ordinary OnCancel callback that holds it weakly, so
// a scope nobody refers to any more unlinks itself and frees its memory even
// when it was never cancelled.
struct CancelState {
  using TimePoint = Context::TimePoint;

  std::mutex mu;
  std::condition_variable cv;  // signalled on cancel and after each callback
  std::atomic<bool> done{false};
  Error err;                          // written once, under mu, before done is set
  std::optional<TimePoint> deadline;  // the effective deadline; fixed at creation

  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu; run in id order
  uint64_t next_id = 1;                                 // guarded by mu
  uint64_t running_id = 0;                              // guarded by mu; 0: none running
  std::thread::id running_thread;                       // guarded by mu
  CancelRegistration parent_link;                       // guarded by mu
  uint64_t timer_id = 0;                                // guarded by mu; 0: no timer

  ~CancelState();
  void Cancel(const Error& why);

 private:
  void RunCallbacks();
};

void Invoke(const std::function<void()>& fn) noexcept { fn(); }

// The process-wide deadline timer: one thread serving every deadline in time
// order. The thread starts with the first deadline and ends after it has had
// nothing to do for kIdle. The timer is never destroyed, so contexts that
// outlive static destruction can still remove their entries safely.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t Add(Context::TimePoint when, std::weak_ptr<CancelState> scope) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(scope));
    if (!running_) {
      running_ = true;
      std::thread([this] { Loop(); }).detach();
    } else {
      cv_.notify_one();
    }
    return id;
  }

  void Remove(Context::TimePoint when, uint64_t id) {
    std::weak_ptr<CancelState> victim;  // released after the lock
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queue_.find(Key{when, id});
    if (it != queue_.end()) {
      victim = std::move(it->second);
      queue_.erase(it);
    }
  }

 private:
  using Key = std::pair<Context::TimePoint, uint64_t>;
  static constexpr std::chrono::seconds kIdle{1};

  DeadlineTimer() = default;

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (!cv_.wait_for(lock, kIdle, [this] { return !queue_.empty(); })) {
          running_ = false;
          return;
        }
        continue;
      }
      const auto now = Context::Clock::now();
      const auto first = queue_.begin()->first.first;
      if (now < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<CancelState>> due;
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        if (auto scope = weak.lock()) scope->Cancel(DeadlineExceeded());
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> queue_;  // guarded by mu_
  uint64_t next_id_ = 1;                             // guarded by mu_
  bool running_ = false;                             // guarded by mu_: a loop thread exists
};

CancelState::~CancelState() {
  // parent_link unregisters itself; only the timer entry needs removing.
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

void CancelState::Cancel(const Error& why) {
  CancelRegistration link;
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    done.store(true, std::memory_order_release);
    link = std::move(parent_link);
    timer = std::exchange(timer_id, 0);
  }
  cv.notify_all();
  if (timer != 0) DeadlineTimer::Get().Remove(*deadline, timer);
  RunCallbacks();
  link.Unregister();
}

void CancelState::RunCallbacks() {
  std::unique_lock<std::mutex> lock(mu);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    callbacks.erase(it);
    lock.unlock();
    Invoke(fn);
    fn = nullptr;  // what the callback holds is released before Unregister returns
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
}

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::DeadlineTimer;
using context_internal::Invoke;
using context_internal::Node;

struct ContextAccess {
  static const Node* node(const Context& ctx) { return ctx.node_.get(); }
  static const std::shared_ptr<const Node>& shared(const Context& ctx) { return ctx.node_; }
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
  static CancelRegistration Registration(std::shared_ptr<CancelState> scope, uint64_t id) {
    return CancelRegistration(std::move(scope), id);
  }
};

namespace {

CancelState* ScopeOf(const Context& ctx) {
  const Node* n = ContextAccess::node(ctx);
  return n ? n->scope.get() : nullptr;
}

const std::shared_ptr<CancelState>* SharedScopeOf(const Context& ctx) {
  const Node* n = ContextAccess::node(ctx);
  return n && n->scope ? &n->scope : nullptr;
}

Context::TimePoint SaturatingAdd(Context::TimePoint t, Context::Clock::duration d) {
  if (d <= Context::Clock::duration::zero()) return t;
  if (d >= Context::TimePoint::max() - t) return Context::TimePoint::max();
  return t + d;
}

// Opens a cancellation scope below `parent` with the given effective deadline.
std::pair<Context, std::shared_ptr<CancelState>> NewScope(const Context& parent,
                                                          std::optional<Context::TimePoint> deadline) {
  auto scope = std::make_shared<CancelState>();
  scope->deadline = deadline;
  if (CancelState* up = ScopeOf(parent)) {
    std::weak_ptr<CancelState> weak = scope;
    CancelRegistration link = OnCancel(parent, [weak, up] {
      // `up` is alive: it is the scope running this callback.
      if (auto s = weak.lock()) s->Cancel(up->err);
    });
    std::lock_guard<std::mutex> lock(scope->mu);
    if (!scope->done.load(std::memory_order_relaxed)) scope->parent_link = std::move(link);
  }
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::shared(parent);
  node->scope = scope;
  return {ContextAccess::Make(std::move(node)), std::move(scope)};
}

CancelFunc MakeCancelFunc(const std::shared_ptr<CancelState>& scope) {
  return [weak = std::weak_ptr<CancelState>(scope)] {
    if (auto s = weak.lock()) s->Cancel(Canceled());
  };
}

}  // namespace

bool Context::Done() const {
  CancelState* s = ScopeOf(*this);
  return s && s->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  CancelState* s = ScopeOf(*this);
  if (!s || !s->done.load(std::memory_order_acquire)) return nullptr;
  return s->err;  // never written again once done is set
}

std::optional<Context::TimePoint> Context::Deadline() const {
  CancelState* s = ScopeOf(*this);
  return s ? s->deadline : std::nullopt;
}

bool Context::Wait(Clock::duration timeout) const { return WaitUntil(SaturatingAdd(Clock::now(), timeout)); }

bool Context::WaitUntil(TimePoint t) const {
  CancelState* s = ScopeOf(*this);
  if (!s) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  auto cancelled = [s] { return s->done.load(std::memory_order_relaxed); };
  if (t == TimePoint::max()) {
    s->cv.wait(lock, cancelled);
    return true;
  }
  return s->cv.wait_until(lock, t, cancelled);
}

CancelableContext WithCancel(const Context& parent) {
  CancelState* up = ScopeOf(parent);
  auto [ctx, scope] = NewScope(parent, up ? up->deadline : std::nullopt);
  return {std::move(ctx), MakeCancelFunc(scope)};
}

CancelableContext WithDeadline(const Context& parent, Context::TimePoint deadline) {
  CancelState* up = ScopeOf(parent);
  if (up && up->deadline && *up->deadline <= deadline) {
    // The parent ends first; its deadline reaches this scope through the link.
    return WithCancel(parent);
  }
  auto [ctx, scope] = NewScope(parent, deadline);
  if (deadline <= Context::Clock::now()) {
    scope->Cancel(DeadlineExceeded());
  } else {
    const uint64_t id = DeadlineTimer::Get().Add(deadline, scope);
    bool keep;
    {
      std::lock_guard<std::mutex> lock(scope->mu);
      keep = !scope->done.load(std::memory_order_relaxed);
      if (keep) scope->timer_id = id;
    }
    if (!keep) DeadlineTimer::Get().Remove(deadline, id);
  }
  return {std::move(ctx), MakeCancelFunc(scope)};
}

CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Context::Clock::now(), timeout));
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Unregister();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool CancelRegistration::Unregister() {
  if (!state_) return false;
  std::shared_ptr<CancelState> s = std::move(state_);
  const uint64_t id = std::exchange(id_, 0);
  std::function<void()> victim;  // destroyed after the lock: it may own contexts
  bool removed = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    auto it = s->callbacks.find(id);
    if (it != s->callbacks.end()) {
      victim = std::move(it->second);
      s->callbacks.erase(it);
      removed = true;
    } else if (s->running_id == id && s->running_thread != std::this_thread::get_id()) {
      s->cv.wait(lock, [&] { return s->running_id != id; });
    }
  }
  return removed;
}

CancelRegistration OnCancel(const Context& ctx, std::function<void()> callback) {
  const std::shared_ptr<CancelState>* shared = SharedScopeOf(ctx);
  if (!shared || !callback) return CancelRegistration();
  CancelState* s = shared->get();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      const uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(callback));
      return ContextAccess::Registration(*shared, id);
    }
  }
  Invoke(callback);
  return CancelRegistration();
}

namespace context_internal {

namespace {

// Hangs `node` below `parent`, in its scope.
void Hang(const Context& parent, Node* node) {
  node->parent = ContextAccess::shared(parent);
  if (const Node* p = ContextAccess::node(parent)) node->scope = p->scope;
}

}  // namespace

Context Link(const Context& parent, std::shared_ptr<Node> node) {
  Hang(parent, node.get());
  return ContextAccess::Make(std::move(node));
}

std::pair<Context, Context> LinkPair(const Context& parent, const std::shared_ptr<void>& owner, Node* lower,
                                     Node* upper) {
  Hang(parent, lower);
  upper->parent = std::shared_ptr<const Node>(std::shared_ptr<void>(), lower);  // points at, does not own
  upper->scope = lower->scope;
  return {ContextAccess::Make(std::shared_ptr<const Node>(owner, lower)),
          ContextAccess::Make(std::shared_ptr<const Node>(owner, upper))};
}

bool SameNode(const Context& a, const Context& b) { return ContextAccess::node(a) == ContextAccess::node(b); }

const void* RawValue(const Context& ctx, const void* key) {
  for (const Node* n = ContextAccess::node(ctx); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

}  // namespace context_internal

}  // namespace ravo
