// A checkpoint store in one SQLite database file, shared safely by the
// threads of a process and by processes on one machine.
//
//   auto s = sqlitestore::NewSqliteStore(ctx, {.Path = "checkpoints.db"});
//   if (!s.ok()) ...            // "sqlite store checkpoints.db: cannot open: ..."
//   runner = adk::NewRunner(ctx, {agent, false, *s});
//
// The file holds one table, `ravo_checkpoints` (id, data, expires_at,
// claimed_until; times in milliseconds of the system clock since the
// epoch), made on first use. The database runs in WAL mode, so readers never
// wait for the writer, and every call waits up to `BusyTimeout` for another
// process's write lock. Each write is one statement, hence one transaction:
// a crash in the middle leaves the old entry or the new one. The claim is
// one conditional UPDATE: of any number of threads or processes claiming
// at once exactly one changes the row.
//
// What is stored is the checkpoint sealed in the envelope of
// framework/store/envelope.h; bytes that are not sealed, sealed by a newer
// format or damaged are reported as such, never handed to the decoder, and
// left in place.
//
// The store has every optional contract: Delete, Claim (a lease per entry,
// cleared by Set and Delete), SetWithTTL (expired entries read as absent
// and are purged: the one read, and all of them now and then on Set and by
// Purge).
//
// Errors start with "sqlite store <path>" and, for calls about one entry,
// ": checkpoint[<id>]".
//
// Thread-safe: one connection per store object, used under a lock. Make a
// new store object in a forked child; a connection must not cross a fork.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ravo/framework/store/checkpoint_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravo::sqlitestore {

struct SqliteStoreConfig {
  std::string Path;  // the database file; its folder must exist
  std::chrono::milliseconds BusyTimeout = std::chrono::seconds(5);
  // true: every write is on disk when the call returns (synchronous=FULL);
  // false: a process crash loses nothing, a power loss may lose the last
  // writes (synchronous=NORMAL).
  bool Durable = true;
};

class SqliteStore : public store::CheckPointStore,
                    public store::CheckPointDeleter,
                    public store::CheckPointClaimer,
                    public store::CheckPointExpirer {
 public:
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& checkPointID) override;
  Error Set(const Context& ctx, const std::string& checkPointID, std::string checkPoint) override;
  Error SetWithTTL(const Context& ctx, const std::string& checkPointID, std::string checkPoint,
                   std::chrono::milliseconds ttl) override;
  Error Delete(const Context& ctx, const std::string& checkPointID) override;
  Error Claim(const Context& ctx, const std::string& checkPointID, std::chrono::milliseconds lease) override;

  // Removes every expired entry; returns how many.
  Result<int64_t> Purge(const Context& ctx);

  // "sqlite store <path>".
  const std::string& Name() const { return name_; }

 private:
  friend Result<std::shared_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, SqliteStoreConfig conf);
  SqliteStore() = default;

  Error put(const Context& ctx, const std::string& id, std::string bytes, std::optional<int64_t> expiresAt);
  Error failure(const std::string& where, const char* what, int rc);  // under mu_
  Result<int64_t> purgeLocked(int64_t now);

  std::string name_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;  // GUARDED_BY(mu_)
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* purgeOne_ = nullptr;
  sqlite3_stmt* purgeAll_ = nullptr;
  sqlite3_stmt* claim_ = nullptr;
  sqlite3_stmt* live_ = nullptr;
  int64_t lastPurge_ = 0;  // GUARDED_BY(mu_)
};

// Opens (and, when new, makes) the database at `conf.Path`.
Result<std::shared_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, SqliteStoreConfig conf);

}  // namespace ravo::sqlitestore
