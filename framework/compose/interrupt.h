// Interrupts for nodes, tools and applications.
//
// A component stops the run by returning the error of `StatefulInterrupt`
// (itself the root cause) or, when it ran several children that stopped,
// `CompositeInterrupt`. On resume it reads back its state with
// `GetInterruptState<T>` and the user's answer with `GetResumeContext<T>`.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ravo/framework/internal/core/checkpoint_store.h"
#include "ravo/framework/internal/core/resume.h"

namespace ravo::compose {

using core::Address;
using core::AddressSegment;
using core::AppendAddressSegment;
using core::AddressSegmentType;
using core::CheckPointStore;
using core::GetCurrentAddress;
using core::GetInterruptState;
using core::GetResumeContext;
using core::InterruptCtx;

// An interrupt raised by the caller itself, with what it shows and what it
// wants back on resume.
Error StatefulInterrupt(const Context& ctx, Any info, Any state);

// An interrupt of a component whose children stopped: every error in `errs`
// must carry an interrupt; with no errors the caller itself is the root cause.
// Each error becomes one sub-signal, in order:
//   - an address-carrying rerun error (WrapInterruptAndRerunIfNeeded) around
//     InterruptAndRerun: a fresh root-cause signal at the wrapped address;
//   - an address-carrying rerun error around a signal: a fresh signal at the
//     wrapped address with that signal's info, root-cause flag and state;
//     one around neither contributes nothing;
//   - an error whose chain holds a signal: that signal itself;
//   - the interrupt error of a graph run: the signal tree rebuilt from its
//     interrupt contexts.
// Anything else fails with "composite interrupt but one of the sub error is
// not interrupt and rerun error: %w".
Error CompositeInterrupt(const Context& ctx, Any info, Any state, const std::vector<Error>& errs);

// The older way for a component to stop: return (or wrap) this error to be
// run again after resume, with no info and no state. "interrupt and rerun".
extern const Error InterruptAndRerun;

// InterruptAndRerun, or a signal without an address, tagged with the address
// of the child that raised it. Text "interrupt and rerun at address %s: %s";
// its cause is the inner error.
class WrappedInterruptAndRerun final : public ErrorRecord {
 public:
  WrappedInterruptAndRerun(core::Address addr, Error inner) : addr_(std::move(addr)), inner_(std::move(inner)) {}
  std::string Message() const override;
  Error Cause() const override { return inner_; }
  const core::Address& address() const { return addr_; }

 private:
  core::Address addr_;
  Error inner_;
};

// Reports a child's interrupt at the child's address (the current address
// plus `step`): InterruptAndRerun in the chain is wrapped with that address;
// a signal in the chain is returned itself when it has an address, else
// wrapped; any other error gives "failed to wrap error as addressed
// InterruptAndRerun: %w".
Error WrapInterruptAndRerunIfNeeded(const Context& ctx, const AddressSegment& step, const Error& err);

// Whether `err` asks for a rerun: InterruptAndRerun anywhere in the chain
// gives {absent, absent, true}; a signal gives {its info, its state, true};
// anything else {absent, absent, false}.
std::tuple<Any, Any, bool> IsInterruptRerunError(const Error& err);

}  // namespace ravo::compose
