// A checkpoint store kept in a Redis server, shared by every process that
// reaches the server.
//
// Layout: one hash per checkpoint under the key PREFIX:ID (just ID with an
// empty prefix), with the sealed
// checkpoint (framework/store/envelope.h, optionally compressed) in field
// "v" and, while a resume holds it, the claim's token and end (server time,
// milliseconds) in fields "c" and "u". Expiry is the server's own TTL on
// that key, so an expired entry is gone for every client at once.
//
// Every step is one atomic server-side script: a write replaces the whole
// hash (dropping a claim) and sets or clears the TTL; a claim checks and
// takes in one step against the server's clock, so the clocks of the
// workers do not matter. Calls have a time-out (the smaller of the
// configured one and the context's deadline). A failed connection is
// dropped and the next call connects again, so the store carries on after
// the server restarts; a call that failed on a pooled connection that had
// gone stale is retried once on a fresh one (every step is safe to repeat:
// a claim carries a token of its own).
//
// Errors name the store (never the password) and the checkpoint:
// "redis store redis://127.0.0.1:6379/ravo: checkpoint[1]: get: ...".
//
// Thread-safe; safe between processes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ravo/ext/stores/compression/checkpoint_compression.h"
#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::redisstore {

struct RedisStoreConfig {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  std::string User;      // empty: the default user
  std::string Password;  // empty: no AUTH
  int Database = 0;
  // Keys are PREFIX:ID (just ID when empty).
  std::string Prefix = "ravo";
  // The most one call (connect included) may take.
  std::chrono::milliseconds Timeout = std::chrono::seconds(5);
  store::CompressionOptions Compression = {};
  // The largest sealed entry the store writes; Redis refuses bulk values
  // beyond its proto-max-bulk-len (512 MiB unless configured lower).
  size_t MaxValueBytes = 512u << 20;
  // The most connections one store object keeps open; calls beyond that wait
  // for a free one (within their time-out).
  size_t MaxConnections = 16;
};

class RedisStore : public store::CheckPointStore,
                   public store::CheckPointDeleter,
                   public store::CheckPointClaimer,
                   public store::CheckPointExpirer {
 public:
  // "redis store redis://HOST:PORT/PREFIX", how errors name the store.
  virtual const std::string& Name() const = 0;
};

// A store over the server; it connects on first use, so an unreachable
// server or a wrong password shows up as the error of the first call, with
// the checkpoint ID.
std::shared_ptr<RedisStore> NewRedisStore(RedisStoreConfig conf);

}  // namespace ravo::redisstore
