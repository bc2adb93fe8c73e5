#include "ravo/ext/stores/postgres/postgres_store.h"

#include <atomic>
#include <mutex>

#include "ravo/ext/stores/common/connection_pool.h"
#include "ravo/ext/stores/postgres/postgres_connection.h"
#include "ravo/platform/format.h"
#include "ravo/platform/uuid.h"

namespace ravo::postgresstore {

namespace {

using internal::Connection;
using internal::Param;
using internal::Rows;

bool PlainIdentifier(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The statements, with the (checked, quoted) table name put in once.
struct Statements {
  explicit Statements(const std::string& table) {
    const std::string t = "\"" + table + "\"";
    create = "CREATE TABLE IF NOT EXISTS " + t +
             " (id text PRIMARY KEY, data bytea NOT NULL, expires_at timestamptz, claim_token text, "
             "claim_until timestamptz)";
    // An expired row met by a read goes at once; the read itself only sees
    // live rows (the delete and the select share one snapshot).
    get = "WITH purged AS (DELETE FROM " + t +
          " WHERE id = $1 AND expires_at <= now()) "
          "SELECT data FROM " +
          t + " WHERE id = $1 AND (expires_at IS NULL OR expires_at > now())";
    // $3: milliseconds to live, or NULL for never.
    set = "INSERT INTO " + t +
          " (id, data, expires_at, claim_token, claim_until) "
          "VALUES ($1, $2, now() + $3::bigint * interval '1 millisecond', NULL, NULL) "
          "ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data, expires_at = EXCLUDED.expires_at, "
          "claim_token = NULL, claim_until = NULL";
    del = "DELETE FROM " + t + " WHERE id = $1";
    // One statement: whether a live entry exists, and whether this claim
    // took it. Concurrent claims queue on the row lock, and each re-checks
    // the condition against the row as the winner left it. The same token
    // taking it again is the same claim retried.
    claim = "WITH live AS (SELECT 1 FROM " + t +
            " WHERE id = $1 AND (expires_at IS NULL OR expires_at > now())), "
            "taken AS (UPDATE " +
            t +
            " SET claim_token = $2, claim_until = now() + $3::bigint * interval '1 millisecond' "
            "WHERE id = $1 AND (expires_at IS NULL OR expires_at > now()) "
            "AND (claim_until IS NULL OR claim_until <= now() OR claim_token = $2) RETURNING 1) "
            "SELECT (SELECT count(*) FROM live), (SELECT count(*) FROM taken)";
    purge = "DELETE FROM " + t + " WHERE expires_at <= now()";
  }
  std::string create, get, set, del, claim, purge;
};

using store::ErrCheckPointClaimed;
using store::ErrCheckPointNotFound;
using store::Where;

class postgresStore final : public PostgresStore {
 public:
  explicit postgresStore(PostgresStoreConfig c)
      : config_(std::move(c)),
        name_("postgresql store " + config_.Location),
        sql_(config_.Table),
        pool_(config_.MaxConnections) {
    settings_.push_back({"dbname", config_.ConnInfo});  // expanded by libpq when it is a URI or key=value list
    if (!config_.Password.empty()) settings_.push_back({"password", config_.Password});
    settings_.push_back({"application_name", "ravo"});
  }

  const std::string& Name() const override { return name_; }

  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& id) override {
    const std::string where = Where(name_, id);
    Result<std::optional<std::string>> stored = Exec(ctx, [&](Connection& c, std::chrono::milliseconds t)
                                                         -> Result<std::optional<std::string>> {
      auto rows = c.Exec(sql_.get, {Param::Text(id)}, /*binaryResults=*/true, t);
      if (!rows.ok()) return rows.error();
      if (rows->Count() == 0) return std::optional<std::string>();
      return std::optional<std::string>(std::string(rows->Value(0, 0)));
    });
    if (!stored.ok()) return Failed(where, "get", stored.error());
    if (!stored->has_value()) return stored;
    auto cp = store::OpenCheckPoint(**stored, where);
    if (!cp.ok()) return cp.error();
    return std::optional<std::string>(std::move(*cp));
  }

  Error Set(const Context& ctx, const std::string& id, std::string checkPoint) override {
    return Write(ctx, id, checkPoint, std::nullopt);
  }

  Error SetWithTTL(const Context& ctx, const std::string& id, std::string checkPoint,
                   std::chrono::milliseconds ttl) override {
    return Write(ctx, id, checkPoint, ttl.count());
  }

  Error Delete(const Context& ctx, const std::string& id) override {
    auto r = Exec(ctx, [&](Connection& c, std::chrono::milliseconds t) -> Result<bool> {
      auto rows = c.Exec(sql_.del, {Param::Text(id)}, false, t);
      if (!rows.ok()) return rows.error();
      return true;
    });
    return r.ok() ? nullptr : Failed(Where(name_, id), "delete", r.error());
  }

  Error Claim(const Context& ctx, const std::string& id, std::chrono::milliseconds lease) override {
    const std::string where = Where(name_, id);
    const std::string token = NewUUID();
    const std::string ms = std::to_string(std::max<int64_t>(0, lease.count()));
    struct Outcome {
      bool live = false, taken = false;
    };
    auto r = Exec(ctx, [&](Connection& c, std::chrono::milliseconds t) -> Result<Outcome> {
      auto rows = c.Exec(sql_.claim, {Param::Text(id), Param::Text(token), Param::Text(ms)}, false, t);
      if (!rows.ok()) return rows.error();
      if (rows->Count() != 1) return Error::New("unexpected result of the claim");
      return Outcome{rows->Value(0, 0) != "0", rows->Value(0, 1) != "0"};
    });
    if (!r.ok()) return Failed(where, "claim", r.error());
    if (r->taken) return nullptr;
    return Errorf("%s: %w", where, r->live ? ErrCheckPointClaimed : ErrCheckPointNotFound);
  }

  Result<int64_t> Purge(const Context& ctx) override {
    auto r = Exec(ctx, [&](Connection& c, std::chrono::milliseconds t) -> Result<int64_t> {
      auto rows = c.Exec(sql_.purge, {}, false, t);
      if (!rows.ok()) return rows.error();
      return static_cast<int64_t>(rows->Affected());
    });
    if (!r.ok()) return Error::New(name_ + ": purge: " + r.error().message());
    return r;
  }

 private:
  static Error Failed(const std::string& where, std::string_view op, const Error& why) {
    return Error::New(where + ": " + std::string(op) + ": " + why.message());
  }

  Error Write(const Context& ctx, const std::string& id, std::string_view checkPoint, std::optional<int64_t> ttlMs) {
    const std::string where = Where(name_, id);
    auto sealed = store::SealCheckPointWithin(checkPoint, config_.Compression, config_.MaxValueBytes, where);
    if (!sealed.ok()) return sealed.error();
    const std::string ttl = ttlMs ? std::to_string(*ttlMs) : std::string();
    auto r = Exec(ctx, [&](Connection& c, std::chrono::milliseconds t) -> Result<bool> {
      auto rows = c.Exec(sql_.set,
                         {Param::Text(id), Param::Bytes(*sealed), ttlMs ? Param::Text(ttl) : Param::Null()}, false,
                         t);
      if (!rows.ok()) return rows.error();
      return true;
    });
    return r.ok() ? nullptr : Failed(where, "set", r.error());
  }

  // Runs one step on a pooled connection (see CallPooled), after making
  // the table if this store has not yet.
  template <typename F>
  auto Exec(const Context& ctx, const F& step) -> decltype(step(std::declval<Connection&>(),
                                                                                   std::chrono::milliseconds())) {
    using R = decltype(step(std::declval<Connection&>(), std::chrono::milliseconds()));
    return store::internal::CallPooled(
        pool_, ctx, config_.Timeout,
        [this](std::chrono::milliseconds t) { return Connection::Open(settings_, t); },
        [&](Connection& c, std::chrono::milliseconds t) -> R {
          if (Error e = EnsureTable(c, t)) return e;
          return step(c, t);
        });
  }

  Error EnsureTable(Connection& c, std::chrono::milliseconds t) {
    if (tableReady_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(tableMu_);
    if (tableReady_.load(std::memory_order_relaxed)) return nullptr;
    auto made = c.Exec(sql_.create, {}, false, t);
    if (!made.ok()) {
      // Two processes making the table at once: the loser's CREATE may fail
      // on the catalog's unique index although the table now exists.
      if (!c.healthy()) return made.error();
      auto exists = c.Exec("SELECT to_regclass($1) IS NOT NULL", {Param::Text("\"" + config_.Table + "\"")}, false, t);
      if (!exists.ok() || exists->Count() != 1 || exists->Value(0, 0) != "t") return made.error();
    }
    tableReady_.store(true, std::memory_order_release);
    return nullptr;
  }

  const PostgresStoreConfig config_;
  const std::string name_;
  const Statements sql_;
  std::vector<std::pair<std::string, std::string>> settings_;
  store::internal::ConnectionPool<Connection> pool_;
  std::mutex tableMu_;
  std::atomic<bool> tableReady_{false};
};

}  // namespace

Result<std::shared_ptr<PostgresStore>> NewPostgresStore(PostgresStoreConfig conf) {
  if (!PlainIdentifier(conf.Table)) {
    return Errorf("postgresql store %s: the table name %q is not a plain identifier (letters, digits and '_', "
                  "not starting with a digit)",
                  conf.Location, conf.Table);
  }
  return std::shared_ptr<PostgresStore>(std::make_shared<postgresStore>(std::move(conf)));
}

}  // namespace ravo::postgresstore
