// A checkpoint store kept in a PostgreSQL table, shared by every process that
// reaches the server.
//
// The table (made on first use with CREATE TABLE IF NOT EXISTS) holds one
// row per checkpoint:
//
//   id text PRIMARY KEY, data bytea NOT NULL   the sealed checkpoint
//                                              (framework/store/envelope.h,
//                                              optionally compressed)
//   expires_at timestamptz                     NULL: never
//   claim_token text, claim_until timestamptz  the claim of a resume
//
// A write is one upsert that also drops the claim; a claim is one UPDATE
// whose condition checks the entry is live and unclaimed, so concurrent
// claims from any number of processes are serialized by the row lock and
// exactly one wins. Times are the server's, so the clocks of the workers do
// not matter. Expired rows are purged by the read that meets them and by
// `PurgeExpired`. Values are always bound parameters; the only text put
// into SQL is the table name, which must be a plain identifier.
//
// Every call has a time-out (the smaller of the configured one and the
// context's deadline); a failed connection is dropped and the next call
// connects again, so the store carries on after the server restarts. Errors
// name the store by its URL with the password masked, and the checkpoint:
// "postgresql://ravo:***@127.0.0.1:5432/db: checkpoint[1]: get: ...".
//
// Thread-safe; safe between processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ext/stores/compression/checkpoint_compression.h"
#include "framework/store/checkpoint_store.h"

namespace ravo::store {

struct PostgresStoreConfig {
  // A libpq connection URI or "key=value" string, without the password.
  std::string conninfo;
  // The password, handed to libpq on its own so that no libpq message
  // can repeat it; empty: none (or from the environment or ~/.pgpass).
  std::string password;
  // How errors name the store (a URL with the password masked).
  std::string name;
  // The table's name: letters, digits and '_', not starting with a digit.
  std::string table = "ravo_checkpoints";
  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000);
  Compression compression = {};
  // A bytea value holds at most 1 GiB.
  size_t maxValueBytes = (1u << 30) - 1;
};

// The PostgreSQL store's own call beside the store contracts.
class ExpiredCheckPointPurger {
 public:
  virtual ~ExpiredCheckPointPurger() = default;
  // Removes every expired entry and returns how many there were.
  virtual Result<int64_t> PurgeExpired(const Context& ctx) = 0;
};

// A store over the server; connects (and makes the table) on first use, so
// an unreachable server shows up as the error of the first call. Fails only
// for a table name that is not a plain identifier.
Result<std::shared_ptr<CheckPointStore>> NewPostgresStore(PostgresStoreConfig config);

}  // namespace ravo::store
