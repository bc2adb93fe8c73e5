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
// `Purge`. Values are always bound parameters; the only text put
// into SQL is the table name, which must be a plain identifier.
//
// Every call has a time-out (the smaller of the configured one and the
// context's deadline); a failed connection is dropped and the next call
// connects again, so the store carries on after the server restarts. Errors
// name the store by its URL with the password masked, and the checkpoint:
// "postgresql store postgresql://ravo:***@127.0.0.1:5432/db: checkpoint[1]:
// get: ...".
//
// Thread-safe; safe between processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ravo/ext/stores/compression/checkpoint_compression.h"
#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::postgresstore {

struct PostgresStoreConfig {
  // A libpq connection URI or "key=value" string, without the password.
  std::string ConnInfo;
  // The password, handed to libpq on its own so that no libpq message can
  // repeat it; empty: none (or libpq's own sources, such as ~/.pgpass).
  std::string Password;
  // How errors name the store: "postgresql store " + this (give the URL with
  // its password masked).
  std::string Location;
  // The table's name: letters, digits and '_', not starting with a digit.
  std::string Table = "ravo_checkpoints";
  // The most one call (connect included) may take.
  std::chrono::milliseconds Timeout = std::chrono::seconds(5);
  store::CompressionOptions Compression = {};
  // A bytea value holds at most 1 GiB.
  size_t MaxValueBytes = (size_t{1} << 30) - 1;
  // The most connections one store object keeps open; calls beyond that wait
  // for a free one (within their time-out).
  size_t MaxConnections = 16;
};

class PostgresStore : public store::CheckPointStore,
                      public store::CheckPointDeleter,
                      public store::CheckPointClaimer,
                      public store::CheckPointExpirer {
 public:
  // Removes every expired entry; returns how many there were.
  virtual Result<int64_t> Purge(const Context& ctx) = 0;
  // "postgresql store LOCATION", how errors name the store.
  virtual const std::string& Name() const = 0;
};

// A store over the server; it connects (and makes the table) on first use,
// so an unreachable server or a wrong password shows up as the error of the
// first call, with the checkpoint ID. Fails only for a table name that is
// not a plain identifier.
Result<std::shared_ptr<PostgresStore>> NewPostgresStore(PostgresStoreConfig conf);

}  // namespace ravo::postgresstore
