#include "ravo/ext/stores/open.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ravo/testing/servers.h"

namespace ravo::stores {
namespace {

TEST(OpenStore, SqliteURLsOpenTheFileTheyName) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string& dir = tmp.path();
  auto s = OpenStore(Context(), "sqlite:" + dir + "/c.db");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->Set(Context(), "1", "x"));
  EXPECT_NE(std::dynamic_pointer_cast<store::CheckPointClaimer>(*s), nullptr);
  auto again = OpenStore(Context(), "sqlite:" + dir + "/c.db");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get(Context(), "1")->value_or(""), "x");
}

TEST(OpenStore, BadURLsAreClearErrorsWithoutPasswords) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"", "unknown store URL \"\": expected sqlite:PATH"},
      {"sqlite:", "store URL \"sqlite:\" names no database file (sqlite:PATH)"},
      {"sqlite:/nonexistent-folder-of-ravo/c.db", "sqlite store /nonexistent-folder-of-ravo/c.db: cannot open: "},
      {"mysql://admin:hunter2@db/x", "unknown store URL \"mysql://admin:***@db/x\": expected sqlite:PATH"},
  };
  for (const auto& c : cases) {
    auto s = OpenStore(Context(), c.url);
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
    EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(OpenStore, BadSharedStoreURLsNameWhatIsWrongAndNeverThePassword) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"redis://", "store URL \"redis://\": no host (expected redis://HOST:PORT/PREFIX)"},
      {"redis://:hunter2@h:99999/p", "store URL \"redis://:***@h:99999/p\": port \"99999\" is not a number"},
      {"redis://:hunter2@h:x/p", "store URL \"redis://:***@h:x/p\": port \"x\" is not a number"},
      {"redis://h/p?compress=lz4", "store URL \"redis://h/p?compress=lz4\": compress=\"lz4\" is not zstd or none"},
      {"redis://h/p?timeout=-1", "store URL \"redis://h/p?timeout=-1\": timeout=\"-1\" is not a positive"},
      {"redis://h/p?db=2", "store URL \"redis://h/p?db=2\": unknown parameter \"db\""},
      {"redis://u:hunter2%zz@h/p", "store URL \"redis://u:***@h/p\": a bad percent escape in the password"},
      {"postgresql://u:hunter2@h/db?table=a-b", "postgresql store postgresql://u:***@h/db?table=a-b: the table name"},
      {"postgresql://h/db?password=hunter2&compress=x", "store URL \"postgresql://h/db?password=***&compress=x\": "},
      {"postgres://u:hunter2@h:0/db", "store URL \"postgres://u:***@h:0/db\": port \"0\""},
  };
  for (const auto& c : cases) {
    auto s = OpenStore(Context(), c.url);
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
    EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos) << s.error().message();
  }
}

// The URL's parts reach the stores: host, port, credentials (percent-
// decoded), prefix or database, table and the store options.
TEST(OpenStore, SharedStoreURLsReachTheirServers) {
  std::string why;
  auto redis = testing::RedisServer::Start({.password = "p@ss:w/rd"}, &why);
  ASSERT_NE(redis, nullptr) << why;
  auto pg = testing::PostgresServer::Start({.user = "ravo", .password = "p@ss:w/rd&x"}, &why);
  ASSERT_NE(pg, nullptr) << why;
  const std::string rport = std::to_string(redis->port()), pport = std::to_string(pg->port());
  const std::string urls[] = {
      "redis://:p%40ss%3Aw%2Frd@127.0.0.1:" + rport + "/app",
      "redis://default:p%40ss%3Aw%2Frd@127.0.0.1:" + rport + "/app2?compress=zstd&timeout=2000",
      "postgresql://ravo:p%40ss%3Aw%2Frd%26x@127.0.0.1:" + pport + "/postgres",
      "postgres://ravo@127.0.0.1:" + pport + "/postgres?table=other&password=p%40ss%3Aw%2Frd%26x&compress=zstd",
      "postgresql://ravo:p%40ss%3Aw%2Frd%26x@127.0.0.1:" + pport + "/postgres?sslmode=disable&table=third",
  };
  for (const auto& url : urls) {
    auto s = OpenStore(Context(), url);
    ASSERT_TRUE(s.ok()) << url << ": " << s.error().message();
    ASSERT_FALSE((*s)->Set(Context(), "1", "via " + url)) << url;
    auto again = OpenStore(Context(), url);
    ASSERT_TRUE(again.ok());
    auto got = (*again)->Get(Context(), "1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->value_or(""), "via " + url);
  }
  // Each prefix and table is its own.
  auto other = OpenStore(Context(), "redis://:p%40ss%3Aw%2Frd@127.0.0.1:" + rport + "/elsewhere");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*(*other)->Get(Context(), "1"), std::nullopt);

  // A wrong password: the first call says so, naming the store and the
  // checkpoint, never the password.
  for (const std::string& url : {"redis://:hunter2@127.0.0.1:" + rport + "/app",
                                 "postgresql://ravo:hunter2@127.0.0.1:" + pport + "/postgres"}) {
    auto s = OpenStore(Context(), url);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto got = (*s)->Get(Context(), "1");
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_NE(got.error().message().find("checkpoint[1]"), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace ravo::stores
