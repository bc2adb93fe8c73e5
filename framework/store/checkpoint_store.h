// The store in which graphs and the runner keep checkpoints, as bytes under a
// checkpoint ID, and the optional abilities a store may add.
//
// Every store implements `CheckPointStore` (Get, Set). A store may also
// implement any of the contracts below; users find them at run time with
// `std::dynamic_pointer_cast`, as they find the optional parts of components:
//
//   if (auto claimer = std::dynamic_pointer_cast<store::CheckPointClaimer>(s)) ...
//
//   CheckPointDeleter   removes an entry (and its claim);
//   CheckPointClaimer   takes an entry for one resume, for a lease time: a
//                       second claim while the first holds fails with
//                       `ErrCheckPointClaimed`; the next Set or a Delete
//                       releases it, and so does the end of the lease;
//   CheckPointExpirer   writes an entry that the store forgets after a time
//                       to live: Get reports an expired entry as absent, a
//                       claim reports it as not found, and the store purges
//                       it.
//
// Errors of durable stores name the store (never a password) and the
// checkpoint ID: `<store>: checkpoint[<id>]: <what happened>`. The two
// outcomes a caller acts on are tested with `Is`: `ErrCheckPointClaimed` and
// `ErrCheckPointNotFound`.
//
// Implementations must be safe for concurrent use by many threads; durable
// ones also by many processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::store {

class CheckPointStore {
 public:
  virtual ~CheckPointStore() = default;
  // The bytes stored under `checkPointID`; nullopt when there are none.
  virtual Result<std::optional<std::string>> Get(const Context& ctx, const std::string& checkPointID) = 0;
  // Stores the bytes under the ID, replacing what was there (and, for a
  // store that can claim, releasing the entry's claim; for a store that can
  // expire, the entry then never expires).
  virtual Error Set(const Context& ctx, const std::string& checkPointID, std::string checkPoint) = 0;
};

// A claim that another resume holds ("checkpoint is claimed by another resume").
extern const Error ErrCheckPointClaimed;
// Nothing (or only an expired entry) is stored under the ID ("no such checkpoint").
extern const Error ErrCheckPointNotFound;

class CheckPointDeleter {
 public:
  virtual ~CheckPointDeleter() = default;
  // Removes the entry and its claim. Removing an absent entry succeeds.
  virtual Error Delete(const Context& ctx, const std::string& checkPointID) = 0;
};

class CheckPointClaimer {
 public:
  virtual ~CheckPointClaimer() = default;
  // Takes the entry under `checkPointID` for one resume until `lease` has
  // passed, the next Set or a Delete. Fails with an error for which
  // `Is(err, ErrCheckPointClaimed)` holds while another claim holds, and
  // `Is(err, ErrCheckPointNotFound)` when there is no live entry. Checking
  // and taking are one atomic step of the store, between processes too.
  virtual Error Claim(const Context& ctx, const std::string& checkPointID, std::chrono::milliseconds lease) = 0;
};

class CheckPointExpirer {
 public:
  virtual ~CheckPointExpirer() = default;
  // Set, with the entry expiring `ttl` from now (a ttl of zero or less
  // expires it at once).
  virtual Error SetWithTTL(const Context& ctx, const std::string& checkPointID, std::string checkPoint,
                           std::chrono::milliseconds ttl) = 0;
};

}  // namespace ravo::store
