// The console program's checkpoint store: checkpoints kept in memory for the
// life of the process (framework/store/memory_store.h).
//
// `Set` stores the bytes under the ID, replacing what was there, and never
// fails; `Get` returns them, or nothing when the ID is unknown, and never
// fails. Entries are never removed.
//
// Thread-safe: one lock guards the map. The runner writes a checkpoint before
// its iterator ends and the console reads it only after that end, so the lock
// is never contended in the program; it makes the store safe for any other
// use as well, as the store contract asks.
#pragma once

#include <memory>

#include "ravo/framework/store/memory_store.h"

namespace ravo::examples::store {

inline std::shared_ptr<ravo::store::CheckPointStore> NewInMemoryStore() { return ravo::store::NewInMemoryStore(); }

}  // namespace ravo::examples::store
