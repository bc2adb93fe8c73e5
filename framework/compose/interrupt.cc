#include "framework/compose/interrupt.h"

#include "platform/format.h"

namespace ravo::compose {

Error StatefulInterrupt(const Context& ctx, Any info, Any state) {
  return core::SignalError(core::Interrupt(ctx, std::move(info), std::move(state)));
}

Error CompositeInterrupt(const Context& ctx, Any info, Any state, const std::vector<Error>& errs) {
  std::vector<core::InterruptSignalPtr> subs;
  subs.reserve(errs.size());
  for (const Error& e : errs) {
    // Signals are immutable once raised; the composite shares them as subs.
    if (auto sig = core::FindSignal(e)) {
      subs.push_back(std::const_pointer_cast<core::InterruptSignal>(sig));
      continue;
    }
    return Errorf("composite interrupt but one of the sub error is not interrupt and rerun error: %w", e);
  }
  return core::SignalError(core::Interrupt(ctx, std::move(info), std::move(state), std::move(subs)));
}

}  // namespace ravo::compose
