// The panic error record, as the framework's modules name it. Panics and
// their conversion live in the platform layer (platform/panic.h); this header
// gives them their place among the framework's internal pieces.
#pragma once

#include "ravo/platform/panic.h"

namespace ravo::internal {

using ::ravo::CallCatchingPanic;
using ::ravo::NewPanicError;
using ::ravo::Panic;
using ::ravo::PanicError;
using ::ravo::PanicErrorFromCurrentException;

}  // namespace ravo::internal
