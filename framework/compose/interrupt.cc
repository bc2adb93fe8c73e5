/*
 * Turns the ways a component can stop a run into core interrupt signals. A child's error is first
 * tagged with its address by `WrapInterruptAndRerunIfNeeded`; the parent then passes the collected
 * errors to `CompositeInterrupt`, which makes them sub-signals of its own signal.
 * `IsInterruptRerunError` reads the same two forms, the plain sentinel and the signal, back out of
 * an error chain.
 */
#include "ravo/framework/compose/interrupt.h"

#include "ravo/framework/compose/checkpoint.h"
#include "ravo/platform/format.h"
#include "ravo/platform/uuid.h"

namespace ravo::compose {

Error StatefulInterrupt(const Context& ctx, Any info, Any state) {
  return core::SignalError(core::Interrupt(ctx, std::move(info), std::move(state)));
}

Error CompositeInterrupt(const Context& ctx, Any info, Any state, const std::vector<Error>& errs) {
  std::vector<core::InterruptSignalPtr> subs;
  subs.reserve(errs.size());
  for (const Error& e : errs) {
    // Tested before the plain signal search: the wrapper exposes its inner error as cause, so
    // searching `e` first would pick up the inner signal without the address that the wrapper
    // adds.
    if (const auto* wrapped = As<WrappedInterruptAndRerun>(e)) {
      const Error inner = wrapped->Cause();
      if (Is(inner, InterruptAndRerun)) {
        auto sig = std::make_shared<core::InterruptSignal>();
        sig->ID = NewUUID();
        static_cast<core::Address&>(*sig) = wrapped->address();
        sig->IsRootCause = true;
        subs.push_back(std::move(sig));
        continue;
      }
      if (auto innerSig = core::FindSignal(inner)) {
        auto sig = std::make_shared<core::InterruptSignal>();
        sig->ID = NewUUID();
        // Assigns only the address base of the signal; the ID set above stays.
        static_cast<core::Address&>(*sig) = wrapped->address();
        sig->Info = innerSig->Info;
        sig->IsRootCause = innerSig->IsRootCause;
        sig->State = innerSig->State;
        subs.push_back(std::move(sig));
      }
      continue;
    }
    // Signals are immutable once raised; the composite shares them as subs.
    if (auto sig = core::FindSignal(e)) {
      // The cast only fits the element type of `subs`. Writing through it would change the signal
      // that the child's error still holds.
      subs.push_back(std::const_pointer_cast<core::InterruptSignal>(sig));
      continue;
    }
    // A graph run that stopped hands up its interrupt points as contexts;
    // their signal tree is rebuilt from them.
    if (const auto* ie = As<interruptError>(e)) {
      if (ie->Info) {
        if (auto sig = core::FromInterruptContexts(ie->Info->InterruptContexts)) subs.push_back(std::move(sig));
      }
      continue;
    }
    // One foreign error discards the subs gathered so far, and `%w` keeps it findable in the
    // result's chain.
    return Errorf("composite interrupt but one of the sub error is not interrupt and rerun error: %w", e);
  }
  return core::SignalError(core::Interrupt(ctx, std::move(info), std::move(state), std::move(subs)));
}

const Error InterruptAndRerun = Error::New("interrupt and rerun");

std::string WrappedInterruptAndRerun::Message() const {
  return Sprintf("interrupt and rerun at address %s: %s", addr_.String(), inner_.message());
}

Error WrapInterruptAndRerunIfNeeded(const Context& ctx, const AddressSegment& step, const Error& err) {
  auto childAddr = [&] {
    core::Address addr = GetCurrentAddress(ctx);
    addr.push_back(step);
    return addr;
  };
  if (Is(err, InterruptAndRerun)) return MakeError<WrappedInterruptAndRerun>(childAddr(), err);
  if (auto sig = core::FindSignal(err)) {
    // Returning the bare signal drops text wrapped around it. `step` is not added, as the signal
    // already names where it was raised.
    if (!sig->Addr().empty()) return Error(sig);
    return MakeError<WrappedInterruptAndRerun>(childAddr(), err);
  }
  return Errorf("failed to wrap error as addressed InterruptAndRerun: %w", err);
}

std::tuple<Any, Any, bool> IsInterruptRerunError(const Error& err) {
  if (Is(err, InterruptAndRerun)) return {Any(), Any(), true};
  if (auto sig = core::FindSignal(err)) return {sig->Info, sig->State, true};
  return {Any(), Any(), false};
}

}  // namespace ravo::compose
