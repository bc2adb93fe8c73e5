/*
 * Keeps checkpoints as rows of one SQLite table, using a single connection and a fixed set of
 * prepared statements per store object. NewSqliteStore opens the file, switches it to WAL, creates
 * the table and prepares the statements, in that order, since each step needs the one before.
 * Calls then take mu_, bind a statement, step it and let a reset guard rewind it. Values pass
 * through the envelope on the way in and out, so damaged or foreign bytes are found on reading.
 * Expiry and claims are plain millisecond times in the row, compared with the system clock.
 */
#include "ravo/ext/stores/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <utility>

#include "ravo/framework/store/envelope.h"
#include "ravo/platform/format.h"

namespace ravo::sqlitestore {
namespace {

// IF NOT EXISTS lets an existing file be opened with its rows untouched. The index covers only
// rows that have an expiry, so permanent entries add nothing to it; the sweep statement repeats
// the same condition so that the index can serve it.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS ravo_checkpoints ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " data BLOB NOT NULL,"
    " expires_at INTEGER,"
    " claimed_until INTEGER);"
    "CREATE INDEX IF NOT EXISTS ravo_checkpoints_expiry ON ravo_checkpoints(expires_at)"
    " WHERE expires_at IS NOT NULL;";

// Expired entries are swept by Set at most this often per store object.
constexpr int64_t kPurgeEveryMs = 60 * 1000;

// These times are stored in the file and compared by other processes and after restarts, so they
// need a clock with a shared epoch; a steady clock has none. The price is that setting the system
// clock shifts expiries and leases.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resets and clears a statement on every way out of a call.
struct reset {
  sqlite3_stmt* s;
  // The reset ends the statement's hold on the database, and clearing drops pointers to strings
  // that are about to go away. A guard must be declared after the lock and after the bound values,
  // so that it runs before they are released.
  ~reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// SQLITE_STATIC means SQLite keeps the pointer and copies nothing: `v` must stay alive and
// unchanged until the statement is reset. Parameter numbers start at 1.
void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

// Statements go before the connection they belong to. Finalizing null does nothing, so this also
// cleans up an object whose opening failed halfway.
SqliteStore::~SqliteStore() {
  for (sqlite3_stmt* s : {get_, set_, delete_, purgeOne_, purgeAll_, claim_, live_}) sqlite3_finalize(s);
  if (db_) sqlite3_close_v2(db_);
}

// SQLite keeps just the latest error per connection, so this has to run before another call on db_
// replaces it. Without a connection the text comes from `rc` alone. A locked file gives, for
// example, "sqlite store c.db: checkpoint[1]: cannot write: database is locked".
Error SqliteStore::failure(const std::string& where, const char* what, int rc) {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Errorf("%s: %s: %s", where, what, msg ? msg : sqlite3_errstr(rc));
}

Result<std::shared_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, SqliteStoreConfig conf) {
  if (Error e = ctx.Err()) return e;
  // The constructor is private, which rules out make_shared. Owning the object from the start
  // means that every early return below closes what has been opened so far.
  std::shared_ptr<SqliteStore> s(new SqliteStore());
  s->name_ = "sqlite store " + conf.Path;
  // SQLite would take an empty path as a request for a private temporary database that vanishes on
  // closing, so it is refused.
  if (conf.Path.empty()) return Errorf("%s: no database path given", s->name_);
  // Declared after `s`, so on an error return the mutex is unlocked before the object that
  // contains it is destroyed.
  std::lock_guard<std::mutex> lock(s->mu_);
  // NOMUTEX turns off SQLite's own locking of the connection; mu_ has to cover each use of db_ and
  // its statements instead.
  int rc = sqlite3_open_v2(conf.Path.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return s->failure(s->name_, "cannot open", rc);
  sqlite3_extended_result_codes(s->db_, 1);
  // Set before the first statement, because switching to WAL and creating the table can already
  // meet another process's lock.
  sqlite3_busy_timeout(s->db_, static_cast<int>(conf.BusyTimeout.count()));
  // WAL mode is kept in the file; asking again is cheap. The answer tells a
  // file that is not a database from one that is.
  sqlite3_stmt* mode = nullptr;
  rc = sqlite3_prepare_v2(s->db_, "PRAGMA journal_mode=WAL", -1, &mode, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(mode);
  const unsigned char* modeText = rc == SQLITE_ROW ? sqlite3_column_text(mode, 0) : nullptr;
  // The text belongs to the statement and dies with it, so the comparison is made before the
  // statement is finalized.
  const bool wal = modeText != nullptr && std::string(reinterpret_cast<const char*>(modeText)) == "wal";
  if (rc != SQLITE_ROW) {
    Error e = s->failure(s->name_, "cannot open", rc);
    sqlite3_finalize(mode);
    return e;
  }
  sqlite3_finalize(mode);
  // SQLite reports a refused switch by naming the mode still in force, not by an error. The path
  // ":memory:", for example, answers "memory" and ends here.
  if (!wal) return Errorf("%s: cannot open: the database does not switch to WAL mode", s->name_);
  // Unlike WAL mode, this setting belongs to the connection and is not kept in the file, so it is
  // sent at each opening.
  const std::string sync = conf.Durable ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
  rc = sqlite3_exec(s->db_, (sync + kSchema).c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return s->failure(s->name_, "cannot make the checkpoint table", rc);
  const struct {
    sqlite3_stmt** stmt;
    const char* sql;
  } statements[] = {
      {&s->get_, "SELECT data, expires_at FROM ravo_checkpoints WHERE id = ?1"},
      {&s->set_,
       "INSERT INTO ravo_checkpoints (id, data, expires_at, claimed_until) VALUES (?1, ?2, ?3, NULL)"
       " ON CONFLICT (id) DO UPDATE SET data = excluded.data, expires_at = excluded.expires_at,"
       " claimed_until = NULL"},
      {&s->delete_, "DELETE FROM ravo_checkpoints WHERE id = ?1"},
      {&s->purgeOne_, "DELETE FROM ravo_checkpoints WHERE id = ?1 AND expires_at <= ?2"},
      {&s->purgeAll_, "DELETE FROM ravo_checkpoints WHERE expires_at IS NOT NULL AND expires_at <= ?1"},
      {&s->claim_,
       "UPDATE ravo_checkpoints SET claimed_until = ?2 + ?3 WHERE id = ?1"
       " AND (expires_at IS NULL OR expires_at > ?2) AND (claimed_until IS NULL OR claimed_until <= ?2)"},
      {&s->live_, "SELECT 1 FROM ravo_checkpoints WHERE id = ?1 AND (expires_at IS NULL OR expires_at > ?2)"},
  };
  // The table must exist by now, as preparing a statement checks its names against the schema. A
  // failure leaves the remaining pointers null.
  for (const auto& st : statements) {
    rc = sqlite3_prepare_v3(s->db_, st.sql, -1, SQLITE_PREPARE_PERSISTENT, st.stmt, nullptr);
    if (rc != SQLITE_OK) return s->failure(s->name_, "cannot prepare its statements", rc);
  }
  // Counts as the first sweep, so Set leaves expired rows alone for the next 60 seconds.
  s->lastPurge_ = NowMs();
  (void)s->purgeLocked(s->lastPurge_);  // a file that is busy now is swept later
  return s;
}

Result<std::optional<std::string>> SqliteStore::Get(const Context& ctx, const std::string& checkPointID) {
  const std::string where = store::Where(name_, checkPointID);
  if (Error e = ctx.Err()) return Errorf("%s: %w", where, e);
  std::lock_guard<std::mutex> lock(mu_);
  // Read after the lock is held, so time spent waiting for other threads counts towards expiry.
  const int64_t now = NowMs();
  std::string stored;
  {
    reset r{get_};
    BindText(get_, 1, checkPointID);
    const int rc = sqlite3_step(get_);
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return failure(where, "cannot read", rc);
    // An entry is expired from the very millisecond stored: with expires_at 1000 it is live at 999
    // and gone at 1000. The SQL conditions draw the line at the same place.
    const bool expired = sqlite3_column_type(get_, 1) != SQLITE_NULL && sqlite3_column_int64(get_, 1) <= now;
    if (expired) {
      // Ends the read before the delete starts. Otherwise the delete would have to turn an old
      // read snapshot into a write, which SQLite refuses once another process has written.
      sqlite3_reset(get_);
      reset p{purgeOne_};
      // The statement checks the expiry again, so an entry that another process renewed since the
      // read is not deleted.
      BindText(purgeOne_, 1, checkPointID);
      sqlite3_bind_int64(purgeOne_, 2, now);
      sqlite3_step(purgeOne_);  // a failed purge leaves the entry for a later one
      return std::optional<std::string>();
    }
    // The pointer is valid only until the reset, hence the copy. SQLite returns null for an empty
    // blob; `stored` then stays empty and OpenRaw judges it.
    const void* blob = sqlite3_column_blob(get_, 0);
    const int n = sqlite3_column_bytes(get_, 0);
    if (blob != nullptr) stored.assign(static_cast<const char*>(blob), static_cast<size_t>(n));
  }
  auto opened = store::OpenRaw(stored, where);
  if (!opened.ok()) return opened.error();
  return std::optional<std::string>(std::move(*opened));
}

// Common path of Set and SetWithTTL. The upsert replaces data and expiry together and clears the
// claim, so nothing of the old entry carries over. Sealing is done before the lock, to keep other
// threads from waiting on it.
Error SqliteStore::put(const Context& ctx, const std::string& id, std::string bytes, std::optional<int64_t> expiresAt) {
  const std::string where = store::Where(name_, id);
  if (Error e = ctx.Err()) return Errorf("%s: %w", where, e);
  const std::string sealed = store::Seal(bytes);
  bytes.clear();
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = NowMs();
  {
    reset r{set_};
    BindText(set_, 1, id);
    sqlite3_bind_blob64(set_, 2, sealed.data(), sealed.size(), SQLITE_STATIC);
    if (expiresAt) {
      sqlite3_bind_int64(set_, 3, *expiresAt);
    } else {
      sqlite3_bind_null(set_, 3);
    }
    const int rc = sqlite3_step(set_);
    if (rc != SQLITE_DONE) return failure(where, "cannot write", rc);
  }
  // With a last sweep at 100000, a write at 159999 skips this and one at 160000 sweeps. The time
  // is noted before the sweep, so a failing one is tried again after another minute, not on each
  // write.
  if (now - lastPurge_ >= kPurgeEveryMs) {
    lastPurge_ = now;
    (void)purgeLocked(now);  // a failed sweep is retried by a later Set
  }
  return nullptr;
}

Error SqliteStore::Set(const Context& ctx, const std::string& checkPointID, std::string checkPoint) {
  return put(ctx, checkPointID, std::move(checkPoint), std::nullopt);
}

Error SqliteStore::SetWithTTL(const Context& ctx, const std::string& checkPointID, std::string checkPoint,
                              std::chrono::milliseconds ttl) {
  // The lifetime starts at the call, so waiting for the lock uses it up. A zero or negative `ttl`
  // stores an entry that already reads as absent.
  return put(ctx, checkPointID, std::move(checkPoint), NowMs() + ttl.count());
}

// Deleting an ID that has no row succeeds too, since SQLite reports DONE whether or not a row
// matched.
Error SqliteStore::Delete(const Context& ctx, const std::string& checkPointID) {
  const std::string where = store::Where(name_, checkPointID);
  if (Error e = ctx.Err()) return Errorf("%s: %w", where, e);
  std::lock_guard<std::mutex> lock(mu_);
  reset r{delete_};
  BindText(delete_, 1, checkPointID);
  const int rc = sqlite3_step(delete_);
  if (rc != SQLITE_DONE) return failure(where, "cannot delete", rc);
  return nullptr;
}

// The conditional UPDATE decides and writes in one step. With now 1000 and a lease of 500,
// claimed_until becomes 1500: a claim at 1499 changes no row, one at 1500 wins.
Error SqliteStore::Claim(const Context& ctx, const std::string& checkPointID, std::chrono::milliseconds lease) {
  const std::string where = store::Where(name_, checkPointID);
  if (Error e = ctx.Err()) return Errorf("%s: %w", where, e);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = NowMs();
  {
    reset r{claim_};
    BindText(claim_, 1, checkPointID);
    sqlite3_bind_int64(claim_, 2, now);
    sqlite3_bind_int64(claim_, 3, lease.count());
    const int rc = sqlite3_step(claim_);
    if (rc != SQLITE_DONE) return failure(where, "cannot claim", rc);
    // The count belongs to the connection's latest change, so mu_ must be held from the step to
    // here. The ID is the primary key, which makes it 0 or 1.
    if (sqlite3_changes(db_) == 1) return nullptr;
  }
  // Lost: the update is the claim; this only tells the caller why.
  reset r{live_};
  BindText(live_, 1, checkPointID);
  sqlite3_bind_int64(live_, 2, now);
  const int rc = sqlite3_step(live_);
  if (rc == SQLITE_ROW) return Errorf("%s: %w", where, store::ErrCheckPointClaimed);
  if (rc == SQLITE_DONE) return Errorf("%s: %w", where, store::ErrCheckPointNotFound);
  return failure(where, "cannot claim", rc);
}

// The caller must hold mu_, which is not recursive; Purge and put take it first. The count has to
// be read before another statement changes rows.
Result<int64_t> SqliteStore::purgeLocked(int64_t now) {
  reset r{purgeAll_};
  sqlite3_bind_int64(purgeAll_, 1, now);
  const int rc = sqlite3_step(purgeAll_);
  if (rc != SQLITE_DONE) return failure(name_, "cannot purge expired checkpoints", rc);
  return static_cast<int64_t>(sqlite3_changes(db_));
}

Result<int64_t> SqliteStore::Purge(const Context& ctx) {
  if (Error e = ctx.Err()) return Errorf("%s: %w", name_, e);
  std::lock_guard<std::mutex> lock(mu_);
  return purgeLocked(NowMs());
}

}  // namespace ravo::sqlitestore
