// Interrupts for nodes, tools and applications.
//
// A component stops the run by returning the error of `StatefulInterrupt`
// (itself the root cause) or, when it ran several children that stopped,
// `CompositeInterrupt`. On resume it reads back its state with
// `GetInterruptState<T>` and the user's answer with `GetResumeContext<T>`.
#pragma once

#include <vector>

#include "framework/internal/core/checkpoint_store.h"
#include "framework/internal/core/resume.h"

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
Error CompositeInterrupt(const Context& ctx, Any info, Any state, const std::vector<Error>& errs);

}  // namespace ravo::compose
