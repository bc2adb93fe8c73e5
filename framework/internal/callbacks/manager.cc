/*
 * Builds immutable managers, stores them in contexts and runs handlers against them. The ways in
 * pair a snapshot of the process-wide list with the run's handlers and put the manager under
 * `CtxManagerKey`. A callback then passes through `Begin`, which picks the wanted handlers and the
 * manager to go on with, then a handle, which threads the context from handler to handler, and
 * `Finish`, which makes sure the result carries that manager. Process-wide lists are replaced, not
 * edited, so snapshots stay valid.
 */
#include "ravo/framework/internal/callbacks/manager.h"

#include <atomic>
#include <mutex>

#include "ravo/platform/context_pair.h"

namespace ravo::internal::callbacks {

const ContextKey<ManagerPtr> CtxManagerKey;
const ContextKey<RunInfoPtr> CtxRunInfoKey;

namespace {

using ListPtr = std::shared_ptr<const HandlerList>;

ListPtr NewList(std::vector<HandlerPtr> hs) { return std::make_shared<const HandlerList>(std::move(hs)); }

const ListPtr& EmptyList() {
  static const ListPtr empty = NewList({});
  return empty;
}

// The process-wide list. `has_globals` lets the common case (none) skip the
// lock.
struct Globals {
  std::mutex mu;
  ListPtr list = EmptyList();
  std::atomic<bool> has_globals{false};
};

Globals& TheGlobals() {
  static Globals* g = new Globals();  // never destroyed: read until the process ends
  return *g;
}

bool HasGlobals() { return TheGlobals().has_globals.load(std::memory_order_acquire); }

// Copies the pointer under the lock, not the handlers. The list behind it is const, so a later set
// or append leaves this snapshot alone.
ListPtr GlobalSnapshot() {
  Globals& g = TheGlobals();
  if (!g.has_globals.load(std::memory_order_acquire)) return EmptyList();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.list;
}

// Absence has two forms: a null pointer when the key was not set, and a pointer to a null
// `ManagerPtr` when `InitCallbacks` hid an outer manager. Callers test both.
const ManagerPtr* ManagerSlot(const Context& ctx) { return Value(ctx, CtxManagerKey); }

Context WithManager(const Context& ctx, ManagerPtr mgr) {
  return WithValue(ctx, CtxManagerKey, std::move(mgr));
}

// A manager with run information and the one its start installs, in one
// allocation.
struct ManagerPair {
  Manager withInfo;
  Manager started;
};

// Both lists must be non-null, since `Begin` dereferences them unchecked. With `info`, the manager
// that a start will switch to is made here too.
ManagerPtr NewManager(ListPtr globals, ListPtr handlers, RunInfoPtr info) {
  if (!info) {
    auto m = std::make_shared<Manager>();
    m->globalHandlers = std::move(globals);
    m->handlers = std::move(handlers);
    return m;
  }
  auto pair = std::make_shared<ManagerPair>();
  // These copies must come before the moves below, which leave `globals` and `handlers` null.
  pair->started.globalHandlers = globals;
  pair->started.handlers = handlers;
  pair->withInfo.globalHandlers = std::move(globals);
  pair->withInfo.handlers = std::move(handlers);
  pair->withInfo.runInfo = std::move(info);
  // A raw pointer, because an owning one into the same allocation would form a cycle and the pair
  // would never be freed.
  pair->withInfo.started = &pair->started;
  // Points at `withInfo` but owns the whole pair, so `started` lives as long as this manager.
  return ManagerPtr(pair, &pair->withInfo);
}

}  // namespace

// `checkers[i]` belongs to handler `i`. A null handler also gets a null checker, which on its own
// would mean that it wants every moment, so `Wants` tests the handler first.
HandlerList::HandlerList(std::vector<HandlerPtr> hs) : std::vector<HandlerPtr>(std::move(hs)) {
  checkers.reserve(size());
  for (const HandlerPtr& h : *this) checkers.push_back(dynamic_cast<const TimingChecker*>(h.get()));
}

std::shared_ptr<const std::vector<HandlerPtr>> GlobalHandlers() { return GlobalSnapshot(); }

void SetGlobalHandlers(std::vector<HandlerPtr> handlers) {
  Globals& g = TheGlobals();
  std::lock_guard<std::mutex> lock(g.mu);
  const bool any = !handlers.empty();
  g.list = any ? NewList(std::move(handlers)) : EmptyList();
  g.has_globals.store(any, std::memory_order_release);
}

// Builds a new list and swaps it in, so managers already made keep the old one. Duplicates stay as
// separate entries.
void AppendGlobalHandlers(std::vector<HandlerPtr> handlers) {
  if (handlers.empty()) return;
  Globals& g = TheGlobals();
  std::lock_guard<std::mutex> lock(g.mu);
  std::vector<HandlerPtr> next = *g.list;
  next.insert(next.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
  g.list = NewList(std::move(next));
  g.has_globals.store(true, std::memory_order_release);
}

std::pair<ManagerPtr, bool> managerFromCtx(const Context& ctx) {
  const ManagerPtr* m = ManagerSlot(ctx);
  if (m == nullptr || *m == nullptr) return {nullptr, false};
  return {*m, true};
}

Context InitCallbacks(const Context& ctx, RunInfoPtr info, std::vector<HandlerPtr> handlers) {
  if (handlers.empty() && !HasGlobals()) {
    // An absent manager. A context that has none already stays as it is,
    // which keeps runs without handlers free of allocations; one that has a
    // manager gets it hidden.
    if (!HasManager(ctx)) return ctx;
    return WithManager(ctx, nullptr);
  }
  ListPtr globals = GlobalSnapshot();
  ListPtr list = handlers.empty() ? EmptyList() : NewList(std::move(handlers));
  return WithManager(ctx, NewManager(std::move(globals), std::move(list), std::move(info)));
}

// Shares both lists by pointer, including the current manager's process-wide snapshot. Without a
// manager it still makes one when global handlers exist.
Context ReuseHandlers(const Context& ctx, RunInfoPtr info) {
  const ManagerPtr* m = ManagerSlot(ctx);
  if (m == nullptr || *m == nullptr) return InitCallbacks(ctx, std::move(info), {});
  return WithManager(ctx, NewManager((*m)->globalHandlers, (*m)->handlers, std::move(info)));
}

// With {a, b} present and {c} passed, the run list becomes {a, b, c}. Going through
// `InitCallbacks` takes a fresh process-wide snapshot, where `ReuseHandlers` keeps the current
// manager's.
Context AppendHandlers(const Context& ctx, RunInfoPtr info, std::vector<HandlerPtr> handlers) {
  const ManagerPtr* m = ManagerSlot(ctx);
  if (m == nullptr || *m == nullptr) return InitCallbacks(ctx, std::move(info), std::move(handlers));
  std::vector<HandlerPtr> all = *(*m)->handlers;
  all.insert(all.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
  return InitCallbacks(ctx, std::move(info), std::move(all));
}

Context EnsureRunInfo(const Context& ctx, std::string_view type, const components::Component& component) {
  const ManagerPtr* m = ManagerSlot(ctx);
  const bool has_manager = m != nullptr && *m != nullptr;
  // Run information that no start has taken yet wins. After a start it is null, so a component
  // nested inside the started one gets its own below.
  if (has_manager && (*m)->runInfo) return ctx;
  if (!has_manager && !HasGlobals()) return ctx;  // nothing would see the run information
  auto info = std::make_shared<RunInfo>(RunInfo{std::string(), std::string(type), component});
  if (has_manager) return ReuseHandlers(ctx, std::move(info));
  return InitCallbacks(ctx, std::move(info), {});
}

namespace callbacks_internal {

namespace {

bool Wants(const HandlerList& list, size_t i, const Context& ctx, const RunInfoPtr& info, CallbackTiming timing) {
  if (!list[i]) return false;
  const TimingChecker* checker = list.checkers[i];
  return checker == nullptr || checker->Needed(ctx, info, timing);
}

}  // namespace

// `mgr` must be present. At a start with run information, the handlers' context still carries the
// old manager; `next` is put in place only by `Finish`.
Call Begin(const Context& ctx, const ManagerPtr& mgr, CallbackTiming timing, bool isStart) {
  Call call;
  if (isStart) {
    call.info = mgr->runInfo;
    if (!mgr->runInfo) {
      call.next = mgr;
    } else if (mgr->started) {
      call.next = ManagerPtr(mgr, mgr->started);  // shares the pair's allocation
    } else {
      call.next = NewManager(mgr->globalHandlers, mgr->handlers, nullptr);
    }
    // The run information and the next manager go in as one pair of
    // levels; the manager's level is used when the handlers add none.
    auto [withInfo, withNext] = context_internal::WithValuePair(ctx, CtxRunInfoKey, call.info, CtxManagerKey, call.next);
    call.ctx = std::move(withInfo);
    call.started = std::move(withNext);
    call.hasStarted = true;
  } else {
    // Run information still in the manager has precedence; otherwise it comes from what a start
    // left under `CtxRunInfoKey`. With neither, handlers get null.
    call.info = mgr->runInfo;
    if (!call.info) {
      if (const RunInfoPtr* started = Value(ctx, CtxRunInfoKey)) call.info = *started;
    }
    call.next = mgr;
    call.ctx = ctx;
  }
  const HandlerList& run = *mgr->handlers;
  const HandlerList& global = *mgr->globalHandlers;
  // Needed is asked exactly once per handler, in list order.
  size_t i = 0;
  if (global.empty()) {
    while (i < run.size() && Wants(run, i, call.ctx, call.info, timing)) ++i;
    if (i == run.size()) {
      call.all = mgr->handlers;
      return call;
    }
  }
  // Usually few handlers are kept at all; an empty list costs nothing.
  call.kept.assign(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(i));
  // Without globals, handler `i` was already asked and refused, so asking resumes after it: for
  // {a, b, c} with b refusing, `i` is 1, `kept` holds a and `j` starts at 2. With globals nothing
  // was asked yet, so `j` starts at 0.
  for (size_t j = i + (global.empty() ? 1 : 0); j < run.size(); ++j) {
    if (Wants(run, j, call.ctx, call.info, timing)) call.kept.push_back(run[j]);
  }
  for (size_t j = 0; j < global.size(); ++j) {
    if (Wants(global, j, call.ctx, call.info, timing)) call.kept.push_back(global[j]);
  }
  return call;
}

// When a start's handlers return the context they were given, the prebuilt `started` is used. If
// they added values, `next` goes on top of those. A different manager installed by a handler is
// overridden the same way.
Context Finish(const Context& ctx, const Call& call) {
  if (call.hasStarted && context_internal::SameNode(ctx, call.ctx)) return call.started;
  const ManagerPtr& next = call.next;
  // The handlers' context must carry `next`; when it already does (the usual
  // case for ends and errors) no new context level is needed.
  const ManagerPtr* cur = ManagerSlot(ctx);
  if (cur != nullptr && *cur == next) return ctx;
  return WithManager(ctx, next);
}

}  // namespace callbacks_internal

// Each handler gets the context returned by the one called before it. Entries must be non-null;
// `Wants` has already dropped null ones.
std::pair<Context, CallbackInput> OnStartHandle(const Context& ctx, CallbackInput input,
                                                const RunInfoPtr& info,
                                                const std::vector<HandlerPtr>& handlers) {
  Context out = ctx;
  for (size_t i = handlers.size(); i-- > 0;) out = handlers[i]->OnStart(out, info, input);
  return {std::move(out), std::move(input)};
}

std::pair<Context, CallbackOutput> OnEndHandle(const Context& ctx, CallbackOutput output,
                                               const RunInfoPtr& info,
                                               const std::vector<HandlerPtr>& handlers) {
  Context out = ctx;
  for (const HandlerPtr& h : handlers) out = h->OnEnd(out, info, output);
  return {std::move(out), std::move(output)};
}

std::pair<Context, Error> OnErrorHandle(const Context& ctx, Error err, const RunInfoPtr& info,
                                        const std::vector<HandlerPtr>& handlers) {
  Context out = ctx;
  for (const HandlerPtr& h : handlers) out = h->OnError(out, info, err);
  return {std::move(out), std::move(err)};
}

namespace {

// Items are already `Any`, so they pass through unwrapped; only the reader's type changes.
schema::StreamReader<Any> AsPayloadStream(schema::AnyStreamReader sr) {
  return schema::StreamReaderWithConvert(std::move(sr), [](Any item) { return item; });
}

}  // namespace

std::pair<Context, schema::AnyStreamReader> OnStartWithStreamInputHandle(
    const Context& ctx, schema::AnyStreamReader input, const RunInfoPtr& info,
    const std::vector<HandlerPtr>& handlers) {
  if (handlers.empty()) return {ctx, std::move(input)};
  const size_t n = handlers.size();
  // One copy per handler and one for the caller. With two handlers, handler 1 gets copy 0, handler
  // 0 gets copy 1, and copy 2 is returned.
  std::vector<schema::AnyStreamReader> copies = input.Copy(static_cast<int>(n + 1));
  Context out = ctx;
  for (size_t i = n; i-- > 0;) {
    out = handlers[i]->OnStartWithStreamInput(out, info, AsPayloadStream(std::move(copies[n - 1 - i])));
  }
  return {std::move(out), std::move(copies[n])};
}

std::pair<Context, schema::AnyStreamReader> OnEndWithStreamOutputHandle(
    const Context& ctx, schema::AnyStreamReader output, const RunInfoPtr& info,
    const std::vector<HandlerPtr>& handlers) {
  if (handlers.empty()) return {ctx, std::move(output)};
  const size_t n = handlers.size();
  std::vector<schema::AnyStreamReader> copies = output.Copy(static_cast<int>(n + 1));
  Context out = ctx;
  for (size_t i = 0; i < n; ++i) {
    out = handlers[i]->OnEndWithStreamOutput(out, info, AsPayloadStream(std::move(copies[i])));
  }
  return {std::move(out), std::move(copies[n])};
}

}  // namespace ravo::internal::callbacks
