/*
 * Builds interrupt signals and converts their trees to and from the forms used for display and
 * storage. Interrupt stamps a new signal with the address that CurrentAddress reads from the
 * context and nests the children's signals under it. ToInterruptContexts and
 * SignalToPersistenceMaps then walk that tree from the top down, while FromInterruptContexts
 * rebuilds one from the leaves up through their parent links. A signal's ID is carried unchanged
 * through each conversion, so the results can be matched by it.
 */
#include "ravo/framework/internal/core/interrupt.h"

#include <string_view>

#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"
#include "ravo/platform/uuid.h"

namespace ravo::core {

std::string InterruptInfo::String() const { return Sprintf("interrupt info: Info=%v, IsRootCause=%v", Info, IsRootCause); }

std::string InterruptState::String() const {
  return Sprintf("interrupt state: State=%v, LayerSpecificPayload=%v", State, LayerSpecificPayload);
}

std::string InterruptSignal::Message() const {
  // Both InterruptInfo and InterruptState declare String, so each call has to name its base.
  return Sprintf("interrupt signal: ID=%s, Addr=%s, Info=%s, State=%s, SubsLen=%d", ID, Addr().String(),
                 InterruptInfo::String(), InterruptState::String(), Subs.size());
}

std::shared_ptr<const InterruptSignal> FindSignal(const Error& err) { return AsShared<InterruptSignal>(err); }

bool EqualsWithoutID(const InterruptCtx* a, const InterruptCtx* b) {
  for (;;) {
    // Chains of unequal length end here: with two levels against three, the third pass compares
    // null with a context and yields false.
    if (!a || !b) return a == b;
    if (!a->Address.Equals(b->Address) || a->IsRootCause != b->IsRootCause) return false;
    if (a->Info.has_value() != b->Info.has_value()) return false;
    if (a->Info.has_value() && !DeepEqual(a->Info, b->Info)) return false;
    a = a->Parent.get();
    b = b->Parent.get();
  }
}

bool InterruptCtx::EqualsWithoutID(const InterruptCtx* other) const { return core::EqualsWithoutID(this, other); }

InterruptOption WithLayerPayload(Any payload) {
  // The payload is copied on each application, not moved out, so one option can serve several
  // calls.
  return InterruptOption{[p = std::move(payload)](InterruptConfig& c) { c.LayerPayload = p; }};
}

InterruptSignalPtr Interrupt(const Context& ctx, Any info, Any state, std::vector<InterruptSignalPtr> subs,
                             const std::vector<InterruptOption>& opts) {
  InterruptConfig cfg;
  for (const auto& o : opts) {
    // Options run in order, so the last payload set wins; an empty function would throw if called.
    if (o.apply) o.apply(cfg);
  }
  auto sig = std::make_shared<InterruptSignal>();
  sig->ID = NewUUID();
  static_cast<Address&>(*sig) = CurrentAddress(ctx);
  sig->Info = std::move(info);
  // Must be read before subs is moved from below.
  sig->IsRootCause = subs.empty();
  sig->State = std::move(state);
  sig->LayerSpecificPayload = std::move(cfg.LayerPayload);
  sig->Subs = std::move(subs);
  return sig;
}

namespace {

void Walk(const InterruptSignal* sig, const InterruptCtxPtr& parent,
          const std::function<Address(const Address&)>& modifier, std::vector<InterruptCtxPtr>& out) {
  auto c = std::make_shared<InterruptCtx>();
  c->ID = sig->ID;
  // Two statements rather than a conditional: the conditional's result would
  // be a const temporary, copied once more into the context.
  if (modifier) {
    c->Address = modifier(sig->Addr());
  } else {
    c->Address = sig->Addr();
  }
  c->Info = sig->Info;
  c->IsRootCause = sig->IsRootCause;
  c->Parent = parent;
  // Intermediate contexts are not listed; they stay alive through the Parent links of the root
  // causes beneath them.
  if (c->IsRootCause) out.push_back(c);
  for (const auto& sub : sig->Subs) {
    if (sub) Walk(sub.get(), c, modifier, out);
  }
}

void Flatten(const InterruptSignal* sig, PersistenceMaps& maps) {
  // Each entry is built in place from the signal; a repeated ID keeps the
  // last signal's values, as an assignment would.
  if (auto [it, fresh] = maps.id2Addr.try_emplace(sig->ID, sig->Addr()); !fresh) it->second = sig->Addr();
  // Narrows the signal to its state part, so info and children stay out of the stored entry.
  const InterruptState& state = *sig;
  if (auto [it, fresh] = maps.id2State.try_emplace(sig->ID, state); !fresh) it->second = state;
  for (const auto& sub : sig->Subs) {
    if (sub) Flatten(sub.get(), maps);
  }
}

}  // namespace

std::vector<InterruptCtxPtr> ToInterruptContexts(const InterruptSignal* sig,
                                                 const std::function<Address(const Address&)>& modifier) {
  std::vector<InterruptCtxPtr> out;
  if (sig) Walk(sig, nullptr, modifier, out);
  return out;
}

namespace {

// Get-or-create of the signal of `c` and its ancestors, walking up the
// parents. The contexts outlive the call, so their IDs can key the table
// without being copied.
struct SignalBuilder {
  std::map<std::string_view, InterruptSignalPtr> byID;
  InterruptSignalPtr root;

  InterruptSignalPtr get(const InterruptCtx* c) {
    if (!c) return nullptr;
    if (auto it = byID.find(c->ID); it != byID.end()) return it->second;
    auto sig = std::make_shared<InterruptSignal>();
    sig->ID = c->ID;
    static_cast<Address&>(*sig) = c->Address;
    sig->Info = c->Info;
    sig->IsRootCause = c->IsRootCause;
    // Registered before climbing, so siblings share one parent signal. For A and B under P, get(A)
    // creates A and P; get(B) then finds P and appends, giving P the Subs A, B.
    byID.emplace(c->ID, sig);
    if (auto parent = get(c->Parent.get())) {
      parent->Subs.push_back(sig);
    } else {
      root = sig;
    }
    return sig;
  }
};

}  // namespace

InterruptSignalPtr FromInterruptContexts(const std::vector<InterruptCtxPtr>& contexts) {
  if (contexts.empty()) return nullptr;
  SignalBuilder b;
  for (const auto& c : contexts) b.get(c.get());
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(b.root);
}

PersistenceMaps SignalToPersistenceMaps(const InterruptSignal* sig) {
  PersistenceMaps maps;
  if (sig) Flatten(sig, maps);
  return maps;
}

}  // namespace ravo::core
