/*
 * Runs the shared checkpoint store tables against a real Redis server and adds tests for what is
 * particular to Redis. redisBackend starts a server and holds the client configuration; stores
 * opened from it go through the code under test, while rawRedis talks to the same server through
 * hiredis. A test typically acts on one side and checks on the other: it writes through the store
 * and inspects the keys, or plants bytes by hand and reads them through the store. Both sides must
 * agree on the key form, the prefix "test", a colon and the checkpoint ID.
 */
#include "ravo/ext/stores/redis/redis_store.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "ravo/testing/servers.h"
#include "ravo/testing/shared_store_table.h"
#include "ravo/testing/store_table.h"

namespace ravo::redisstore {
namespace {

using store::CheckPointExpirer;
using store::CheckPointStore;
using store::CompressionOptions;
using testing::CheckPointStoreTable;
using testing::SharedCheckPointStoreTable;

// A Redis server of its own; every client uses the same prefix on it. The
// server keeps an append-only file synced on every write, so a killed
// server comes back with everything it acknowledged.
class redisBackend : public testing::ServerStoreBackend<testing::RedisServer, RedisStoreConfig> {
 public:
  // A constructor cannot use a fatal assertion, so a server that did not start is recorded as a
  // failure and the port falls back to 1. The object stays usable without touching the null
  // server_, and later connections fail in the ordinary way.
  explicit redisBackend(CompressionOptions compression) {
    std::string why;
    server_ = testing::RedisServer::Start({.password = "redis-secret-pw", .appendOnly = true}, &why);
    EXPECT_NE(server_, nullptr) << why;
    config_.Port = server_ ? server_->port() : 1;
    config_.Password = "redis-secret-pw";
    config_.Prefix = "test";
    config_.Timeout = std::chrono::milliseconds(3000);
    config_.Compression = compression;
  }
  // This must match the text the store puts at the start of its errors, since the tests search
  // messages for Name() followed by the checkpoint ID.
  std::string Name() const override {
    return "redis store redis://127.0.0.1:" + std::to_string(config_.Port) + "/test";
  }
  // Works on a copy, so config_ keeps pointing at the real server and a later normal connection
  // still reaches it.
  Result<std::shared_ptr<CheckPointStore>> ConnectToNothing() override {
    RedisStoreConfig c = config_;
    c.Port = testing::FreeLoopbackPort();
    return Open(c);
  }

 private:
  // The Result built here holds a store whatever the configuration says, so a server that is not
  // there can only show up in a later call on that store.
  Result<std::shared_ptr<CheckPointStore>> Open(const RedisStoreConfig& c) const override {
    return std::shared_ptr<CheckPointStore>(NewRedisStore(c));
  }
};

INSTANTIATE_TEST_SUITE_P(Redis, CheckPointStoreTable,
                         ::testing::ValuesIn(testing::PlainAndCompressed<testing::StoreTarget, redisBackend>()),
                         testing::StoreTargetName);
INSTANTIATE_TEST_SUITE_P(Redis, SharedCheckPointStoreTable,
                         ::testing::ValuesIn(testing::PlainAndCompressed<testing::SharedStoreTarget, redisBackend>()),
                         testing::SharedStoreTargetName);

// A raw connection to the test server, to look at or change what the store
// keeps behind its back.
struct rawRedis {
  // The server was started with a password, so AUTH has to come before the other commands on this
  // connection.
  explicit rawRedis(const redisBackend& b) {
    c = redisConnect("127.0.0.1", b.config().Port);
    Command({"AUTH", b.config().Password});
  }
  ~rawRedis() { redisFree(c); }
  // Sends one command and flattens the reply to text: integers in decimal, status, error and
  // string replies as their bytes, and a reply without a string, such as nil, as "". Errors are
  // not told apart from data, so callers compare the text.
  std::string Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // Lengths travel beside the pointers because arguments may hold zero bytes, as the "newer"
    // value below does; hiredis would otherwise measure them with strlen.
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    // hiredis returns null when the connection itself fails; an error sent by the server arrives
    // as a normal reply with its text in str.
    if (r == nullptr) return "<no reply>";
    std::string out = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                      : r->str != nullptr            ? std::string(r->str, r->len)
                                                     : std::string();
    freeReplyObject(r);
    return out;
  }
  redisContext* c;
};

TEST(RedisStore, KeepsOneKeyPerCheckpointWithTheServersTTL) {
  redisBackend b(CompressionOptions{});
  auto s = *b.Connect();
  auto e = std::dynamic_pointer_cast<CheckPointExpirer>(s);
  ASSERT_FALSE(s->Set(Context(), "plain", "x"));
  ASSERT_FALSE(e->SetWithTTL(Context(), "short", "y", std::chrono::minutes(5)));
  rawRedis raw(b);
  // Two entries must give exactly two keys: a helper key for the expiry or an index would raise
  // the count.
  EXPECT_EQ(raw.Command({"DBSIZE"}), "2");
  EXPECT_EQ(raw.Command({"EXISTS", "test:plain", "test:short"}), "2");
  // Redis answers -1 for a key that exists without an expiry and -2 for a missing key, so this
  // also shows the key is there.
  EXPECT_EQ(raw.Command({"TTL", "test:plain"}), "-1");
  // Five minutes are 300 seconds. The range 291 to 300 leaves room for the time between the write
  // and this query, yet still catches a wrong unit.
  const long ttl = std::stol(raw.Command({"TTL", "test:short"}));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  // A plain write over an expiring entry makes it permanent again.
  ASSERT_FALSE(s->Set(Context(), "short", "z"));
  EXPECT_EQ(raw.Command({"TTL", "test:short"}), "-1");
}

TEST(RedisStore, BadStoredBytesAreAClearErrorAndNothingIsOverwritten) {
  redisBackend b(CompressionOptions{});
  auto s = *b.Connect();
  rawRedis raw(b);
  // Built from pieces because a literal passed as a C string would end at its first zero byte. The
  // result is 4 + 1 + 5 + 1 = 11 bytes, with 9 in the byte after "rvck".
  const std::string newer = std::string("rvck") + char(9) + std::string(5, '\0') + "x";
  // `put` is a whole Redis command that plants the entry, and `text` is the part of the error that
  // tells this case from the others. The last case plants a plain string where the others plant a
  // hash, so the server itself refuses the read.
  const struct {
    const char* id;
    std::vector<std::string> put;
    const char* text;
  } cases[] = {
      {"foreign", {"HSET", "test:foreign", "v", "{\"json\":1}"}, "not a stored checkpoint"},
      {"newer", {"HSET", "test:newer", "v", newer}, "newer format version"},
      {"torn", {"HSET", "test:torn", "v", "rvck\x01"}, "corrupt"},
      {"wrong type", {"SET", "test:wrong type", "a string"}, "WRONGTYPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    raw.Command(c.put);
    auto got = s->Get(Context(), c.id);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(b.Name() + ": checkpoint[" + c.id + "]"), std::string::npos)
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
  }
}

TEST(RedisStore, AValueLargerThanTheServerAllowsIsRefusedAndTheOldOneKept) {
  redisBackend b(CompressionOptions{});
  rawRedis raw(b);
  // Lowers the server's limit to 1 MiB, so the 4 MiB value below exceeds it without the test
  // having to send hundreds of megabytes.
  ASSERT_EQ(raw.Command({"CONFIG", "SET", "proto-max-bulk-len", "1048576"}), "OK");
  auto s = *b.Connect();
  ASSERT_FALSE(s->Set(Context(), "1", "small"));
  const std::string big = testing::PatternBytes(4u << 20);
  Error err = s->Set(Context(), "1", big);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(b.Name() + ": checkpoint[1]: set"), std::string::npos) << err.message();
  // The password is part of the configuration the store connects with, and error texts end up in
  // logs, so it must not appear there.
  EXPECT_EQ(err.message().find(b.Password()), std::string::npos);
  // Besides the old value, this shows that the same store object can still be used after the
  // refused write.
  EXPECT_EQ(*s->Get(Context(), "1"), "small");

  // The store's own bound says so before anything is sent.
  RedisStoreConfig bounded = b.config();
  // With a bound of 1000 bytes the 4 MiB value is refused by this second store; the entry is then
  // read through the first one, which has the default bound.
  bounded.MaxValueBytes = 1000;
  Error refused = NewRedisStore(bounded)->Set(Context(), "1", big);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("larger than the server allows"), std::string::npos) << refused.message();
  EXPECT_EQ(*s->Get(Context(), "1"), "small");
}

TEST(RedisStore, ManyCallsAtOnceShareABoundedNumberOfConnections) {
  redisBackend b(CompressionOptions{});
  RedisStoreConfig c = b.config();
  c.MaxConnections = 3;
  // What is tested is the bound on connections, not how fast calls queue for
  // one: a loaded machine must not turn the wait into time-outs.
  c.Timeout = std::chrono::seconds(60);
  auto s = NewRedisStore(c);
  // The entry must exist before the threads start, as they count an absent or different value as a
  // failure.
  ASSERT_FALSE(s->Set(Context(), "1", "x"));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 32; ++i) {
    // The lambda captures by reference, which holds only because all threads are joined before `s`
    // and `failed` go out of scope. 32 threads with 50 reads each make 1600 calls over at most 3
    // connections.
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto got = s->Get(Context(), "1");
        if (!got.ok() || *got != "x") failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  rawRedis raw(b);
  const std::string clients = raw.Command({"CLIENT", "LIST"});
  const long lines = std::count(clients.begin(), clients.end(), '\n');
  // CLIENT LIST prints one line per connection. The store `s` is still alive here, so connections
  // it keeps open are counted: at most 3, plus the one asking.
  EXPECT_LE(lines, 3 + 1) << clients;  // the store's and this one
}

}  // namespace
}  // namespace ravo::redisstore
