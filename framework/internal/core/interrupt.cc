#include "ravo/framework/internal/core/interrupt.h"

#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"
#include "ravo/platform/uuid.h"

namespace ravo::core {

std::string InterruptInfo::String() const { return Sprintf("interrupt info: Info=%v, IsRootCause=%v", Info, IsRootCause); }

std::string InterruptState::String() const {
  return Sprintf("interrupt state: State=%v, LayerSpecificPayload=%v", State, LayerSpecificPayload);
}

std::string InterruptSignal::Message() const {
  return Sprintf("interrupt signal: ID=%s, Addr=%s, Info=%s, State=%s, SubsLen=%d", ID, Addr().String(),
                 InterruptInfo::String(), InterruptState::String(), Subs.size());
}

std::shared_ptr<const InterruptSignal> FindSignal(const Error& err) { return AsShared<InterruptSignal>(err); }

bool EqualsWithoutID(const InterruptCtx* a, const InterruptCtx* b) {
  for (;;) {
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
  return InterruptOption{[p = std::move(payload)](InterruptConfig& c) { c.LayerPayload = p; }};
}

InterruptSignalPtr Interrupt(const Context& ctx, Any info, Any state, std::vector<InterruptSignalPtr> subs,
                             const std::vector<InterruptOption>& opts) {
  InterruptConfig cfg;
  for (const auto& o : opts) {
    if (o.apply) o.apply(cfg);
  }
  auto sig = std::make_shared<InterruptSignal>();
  sig->ID = NewUUID();
  static_cast<Address&>(*sig) = CurrentAddress(ctx);
  sig->Info = std::move(info);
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
  c->Address = modifier ? modifier(sig->Addr()) : sig->Addr();
  c->Info = sig->Info;
  c->IsRootCause = sig->IsRootCause;
  c->Parent = parent;
  if (c->IsRootCause) out.push_back(c);
  for (const auto& sub : sig->Subs) {
    if (sub) Walk(sub.get(), c, modifier, out);
  }
}

void Flatten(const InterruptSignal* sig, PersistenceMaps& maps) {
  maps.id2Addr[sig->ID] = sig->Addr();
  maps.id2State[sig->ID] = static_cast<const InterruptState&>(*sig);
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

InterruptSignalPtr FromInterruptContexts(const std::vector<InterruptCtxPtr>& contexts) {
  if (contexts.empty()) return nullptr;
  std::map<std::string, InterruptSignalPtr> byID;
  InterruptSignalPtr root;
  // Get-or-create, walking up the parents iteratively.
  std::function<InterruptSignalPtr(const InterruptCtx*)> get = [&](const InterruptCtx* c) -> InterruptSignalPtr {
    if (!c) return nullptr;
    if (auto it = byID.find(c->ID); it != byID.end()) return it->second;
    auto sig = std::make_shared<InterruptSignal>();
    sig->ID = c->ID;
    static_cast<Address&>(*sig) = c->Address;
    sig->Info = c->Info;
    sig->IsRootCause = c->IsRootCause;
    byID.emplace(c->ID, sig);
    if (auto parent = get(c->Parent.get())) {
      parent->Subs.push_back(sig);
    } else {
      root = sig;
    }
    return sig;
  };
  for (const auto& c : contexts) get(c.get());
  return root;
}

PersistenceMaps SignalToPersistenceMaps(const InterruptSignal* sig) {
  PersistenceMaps maps;
  if (sig) Flatten(sig, maps);
  return maps;
}

}  // namespace ravo::core
