#include "ravo/ext/stores/redis/redis_store.h"

#include <algorithm>

#include "ravo/ext/stores/common/connection_pool.h"
#include "ravo/ext/stores/redis/redis_connection.h"
#include "ravo/platform/format.h"
#include "ravo/platform/uuid.h"

namespace ravo::redisstore {

namespace {

using internal::Connection;
using internal::Endpoint;
using internal::Reply;

// Replaces the checkpoint: the new bytes first (if that fails nothing has
// changed), then the claim is dropped and the TTL set (ARGV[2] > 0) or
// cleared. One script, so no client sees a state in between.
constexpr std::string_view kSetScript = R"lua(
redis.call('HSET', KEYS[1], 'v', ARGV[1])
redis.call('HDEL', KEYS[1], 'c', 'u')
local ttl = tonumber(ARGV[2])
if ttl > 0 then redis.call('PEXPIRE', KEYS[1], ttl) else redis.call('PERSIST', KEYS[1]) end
return 1
)lua";

// Takes the checkpoint for ARGV[2] ms under the token ARGV[1]: 0 when there
// is no checkpoint, -1 while another token's claim is live, 1 when taken (or
// already held by this token: a retried claim is the same claim).
constexpr std::string_view kClaimScript = R"lua(
if redis.call('HEXISTS', KEYS[1], 'v') == 0 then return 0 end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local holder = redis.call('HGET', KEYS[1], 'c')
if holder and holder ~= ARGV[1] then
  local u = tonumber(redis.call('HGET', KEYS[1], 'u'))
  if u and u > now then return -1 end
end
redis.call('HSET', KEYS[1], 'c', ARGV[1], 'u', tostring(now + tonumber(ARGV[2])))
return 1
)lua";

using store::ErrCheckPointClaimed;
using store::ErrCheckPointNotFound;
using store::Where;

class redisStore final : public RedisStore {
 public:
  explicit redisStore(RedisStoreConfig c)
      : config_(std::move(c)),
        pool_(config_.MaxConnections),
        name_("redis store redis://" + config_.Host + ":" + std::to_string(config_.Port) + "/" + config_.Prefix) {
    endpoint_.host = config_.Host;
    endpoint_.port = config_.Port;
    endpoint_.user = config_.User;
    endpoint_.password = config_.Password;
    endpoint_.database = config_.Database;
  }

  const std::string& Name() const override { return name_; }

  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& id) override {
    const std::string where = Where(name_, id);
    const std::string key = Key(id);
    Result<Reply> r = Call(ctx, {"HGET", key, "v"});
    if (!r.ok()) return Failed(where, "get", r.error());
    if (r->IsNil()) return std::optional<std::string>();
    if (!r->IsString()) return Failed(where, "get", Error::New(ReplyText(*r)));
    auto cp = store::OpenCheckPoint(r->Text(), where);
    if (!cp.ok()) return cp.error();
    return std::optional<std::string>(std::move(*cp));
  }

  Error Set(const Context& ctx, const std::string& id, std::string checkPoint) override {
    return Write(ctx, id, checkPoint, 0);
  }

  Error SetWithTTL(const Context& ctx, const std::string& id, std::string checkPoint,
                   std::chrono::milliseconds ttl) override {
    if (ttl.count() <= 0) return Delete(ctx, id);  // expired the moment it is written
    return Write(ctx, id, checkPoint, ttl.count());
  }

  Error Delete(const Context& ctx, const std::string& id) override {
    const std::string key = Key(id);
    Result<Reply> r = Call(ctx, {"DEL", key});
    if (!r.ok()) return Failed(Where(name_, id), "delete", r.error());
    if (r->IsError()) return Failed(Where(name_, id), "delete", Error::New(ReplyText(*r)));
    return nullptr;
  }

  Error Claim(const Context& ctx, const std::string& id, std::chrono::milliseconds lease) override {
    const std::string where = Where(name_, id);
    const std::string key = Key(id);
    const std::string token = NewUUID();
    const std::string ms = std::to_string(std::max<int64_t>(0, lease.count()));
    Result<Reply> r = Call(ctx, {"EVAL", kClaimScript, "1", key, token, ms});
    if (!r.ok()) return Failed(where, "claim", r.error());
    if (!r->IsInteger()) return Failed(where, "claim", Error::New(ReplyText(*r)));
    if (r->Integer() == 0) return Errorf("%s: %w", where, ErrCheckPointNotFound);
    if (r->Integer() < 0) return Errorf("%s: %w", where, ErrCheckPointClaimed);
    return nullptr;
  }

 private:
  std::string Key(const std::string& id) const { return config_.Prefix.empty() ? id : config_.Prefix + ":" + id; }

  static std::string ReplyText(const Reply& r) {
    if (r.IsError() || r.IsString()) return std::string(r.Text());
    return "unexpected reply from the server";
  }

  static Error Failed(const std::string& where, std::string_view op, const Error& why) {
    return Error::New(where + ": " + std::string(op) + ": " + why.message());
  }

  Error Write(const Context& ctx, const std::string& id, std::string_view checkPoint, int64_t ttlMs) {
    const std::string where = Where(name_, id);
    auto sealed = store::SealCheckPointWithin(checkPoint, config_.Compression, config_.MaxValueBytes, where);
    if (!sealed.ok()) return sealed.error();
    const std::string key = Key(id);
    const std::string ttl = std::to_string(ttlMs);
    Result<Reply> r = Call(ctx, {"EVAL", kSetScript, "1", key, *sealed, ttl});
    if (!r.ok()) return Failed(where, "set", r.error());
    if (r->IsError()) return Failed(where, "set", Error::New(ReplyText(*r)));
    return nullptr;
  }

  // One command on a pooled connection (see CallPooled).
  Result<Reply> Call(const Context& ctx, const std::vector<std::string_view>& args) {
    return store::internal::CallPooled(
        pool_, ctx, config_.Timeout, [this](std::chrono::milliseconds t) { return Connection::Open(endpoint_, t); },
        [&args](Connection& c, std::chrono::milliseconds t) { return c.Command(args, t); });
  }

  const RedisStoreConfig config_;
  store::internal::ConnectionPool<Connection> pool_;
  const std::string name_;
  Endpoint endpoint_;
};

}  // namespace

std::shared_ptr<RedisStore> NewRedisStore(RedisStoreConfig conf) {
  return std::make_shared<redisStore>(std::move(conf));
}

}  // namespace ravo::redisstore
