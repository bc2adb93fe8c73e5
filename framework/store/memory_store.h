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
// The plain store also lends its entries (`CheckPointLender`): a reader that
// only decodes the bytes (the runner, at a resume) takes them shared with the
// store instead of copied.
//
// Thread-safe: one lock guards each store's map.
#pragma once

#include <memory>
#include <string>

#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::store {

// A store that can hand out the bytes of an entry shared instead of copied;
// found with std::dynamic_pointer_cast, like the optional contracts of
// checkpoint_store.h.
class CheckPointLender {
 public:
  virtual ~CheckPointLender() = default;
  // The bytes stored under the ID, as Get would return them, shared with
  // the store (a later Set replaces the entry and leaves them as they are);
  // null when there are none.
  virtual std::shared_ptr<const std::string> Lend(const Context& ctx, const std::string& checkPointID) = 0;
};

std::shared_ptr<CheckPointStore> NewInMemoryStore();
std::shared_ptr<CheckPointStore> NewInMemoryStoreWithClaims();

}  // namespace ravo::store
