// The checkpoint store contract lives in framework/store; graphs and the
// runner keep using it under this name.
#pragma once

#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::core {

using CheckPointStore = store::CheckPointStore;

}  // namespace ravo::core
