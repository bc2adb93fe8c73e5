// Checkpoint stores that keep their entries in memory for the life of the
// process.
//
// `NewInMemoryStore` is the plain store: `Set` stores the bytes under the
// ID, replacing what was there, and never fails; `Get` returns them, or
// nothing when the ID is unknown, and never fails. Entries are never
// removed. It has none of the optional contracts, so a runner over it never
// claims or deletes.
//
// `NewInMemoryStoreWithClaims` adds delete, claims and expiry (see
// checkpoint_store.h) within one process; its times follow the steady clock.
//
// Thread-safe: one lock guards each store's map.
#pragma once

#include <memory>

#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::store {

std::shared_ptr<CheckPointStore> NewInMemoryStore();
std::shared_ptr<CheckPointStore> NewInMemoryStoreWithClaims();

}  // namespace ravo::store
