// Interrupt signals and the contexts users see.
//
// A component that must stop the run to wait for outside input raises an
// `InterruptSignal` as its error: a fresh interrupt ID, its address, what it
// wants to show (`Info`) and what it wants back on resume (`State`). A
// component whose children stopped raises a signal of its own whose `Subs`
// are theirs. Layers above find the signal in the error's cause chain.
//
// For users the tree is flattened into `InterruptCtx` records (root causes,
// each linked to its ancestors); for storage into two maps keyed by interrupt
// ID. The ID links all three: what the user sees, what is stored and what the
// user answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/internal/core/address.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"

namespace ravo::core {

struct InterruptInfo {
  Any Info;                  // what the interrupting component shows
  bool IsRootCause = false;  // it stopped by itself, rather than holding stopped children

  // "interrupt info: Info=%v, IsRootCause=%v".
  std::string String() const;
};
RAVO_DESCRIBE(InterruptInfo, RAVO_FIELD(Info), RAVO_FIELD(IsRootCause))

struct InterruptState {
  Any State;                 // what the component wants back when resumed
  Any LayerSpecificPayload;  // extra data of the layer that raised the signal

  // "interrupt state: State=%v, LayerSpecificPayload=%v".
  std::string String() const;
};
RAVO_DESCRIBE(InterruptState, RAVO_FIELD(State), RAVO_FIELD(LayerSpecificPayload))

struct InterruptSignal;
using InterruptSignalPtr = std::shared_ptr<InterruptSignal>;

// An interrupt, used as an error. Immutable once handed on as an error.
struct InterruptSignal : ErrorRecord, Address, InterruptInfo, InterruptState {
  std::string ID;
  std::vector<InterruptSignalPtr> Subs;  // interrupted children, in collection order

  const core::Address& Addr() const { return *this; }
  // "interrupt signal: ID=%s, Addr=%s, Info=%s, State=%s, SubsLen=%d".
  std::string Message() const override;
};
RAVO_DESCRIBE(InterruptSignal, RAVO_FIELD(ID), RAVO_EMBED(Address), RAVO_EMBED(InterruptInfo),
              RAVO_EMBED(InterruptState), RAVO_FIELD(Subs))

// Makes `sig` an error value (the signal itself is the error).
inline Error SignalError(InterruptSignalPtr sig) { return Error(std::move(sig)); }
// The first signal in the cause chain of `err`, or null.
std::shared_ptr<const InterruptSignal> FindSignal(const Error& err);

// What users and the application see of one interrupt.
struct InterruptCtx {
  std::string ID;
  core::Address Address;
  Any Info;
  bool IsRootCause = false;
  std::shared_ptr<InterruptCtx> Parent;  // absent at the top

  // Equal addresses, root-cause flags, deeply equal infos and parents; IDs ignored.
  bool EqualsWithoutID(const InterruptCtx* other) const;
};
RAVO_DESCRIBE(InterruptCtx, RAVO_FIELD(ID), RAVO_FIELD(Address), RAVO_FIELD(Info), RAVO_FIELD(IsRootCause),
              RAVO_FIELD(Parent))
using InterruptCtxPtr = std::shared_ptr<InterruptCtx>;

bool EqualsWithoutID(const InterruptCtx* a, const InterruptCtx* b);

struct InterruptConfig {
  Any LayerPayload;
};

// An option of Interrupt.
struct InterruptOption {
  std::function<void(InterruptConfig&)> apply;
};
InterruptOption WithLayerPayload(Any payload);

// A signal with a fresh ID at the current address of `ctx`. It is a root
// cause exactly when it has no sub-signals.
InterruptSignalPtr Interrupt(const Context& ctx, Any info, Any state, std::vector<InterruptSignalPtr> subs = {},
                             const std::vector<InterruptOption>& opts = {});

// The root-cause contexts of the signal tree, in depth-first order, each
// linked to the contexts of its ancestors. `modifier`, when given, rewrites
// every address.
std::vector<InterruptCtxPtr> ToInterruptContexts(const InterruptSignal* sig,
                                                 const std::function<Address(const Address&)>& modifier = nullptr);

// Rebuilds the signal tree (without states) from contexts; null for none.
InterruptSignalPtr FromInterruptContexts(const std::vector<InterruptCtxPtr>& contexts);

// ID to address and ID to state, for every signal of the tree.
struct PersistenceMaps {
  std::map<std::string, Address> id2Addr;
  std::map<std::string, InterruptState> id2State;
};
PersistenceMaps SignalToPersistenceMaps(const InterruptSignal* sig);

}  // namespace ravo::core
