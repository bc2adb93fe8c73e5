#include "ravo/ext/stores/postgres/postgres_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "ravo/testing/servers.h"
#include "ravo/testing/shared_store_table.h"
#include "ravo/testing/store_table.h"

namespace ravo::postgresstore {
namespace {

using store::CheckPointExpirer;
using store::CheckPointStore;
using store::CompressionOptions;
using testing::CheckPointStoreTable;
using testing::SharedCheckPointStoreTable;

constexpr const char* kPassword = "pg-secret-pw";

// A PostgreSQL server of its own (made with initdb); every client uses the
// same table on it.
class postgresBackend : public testing::ServerStoreBackend<testing::PostgresServer, PostgresStoreConfig> {
 public:
  explicit postgresBackend(CompressionOptions compression) {
    std::string why;
    server_ = testing::PostgresServer::Start({.user = "ravo", .password = kPassword}, &why);
    EXPECT_NE(server_, nullptr) << why;
    port_ = server_ ? server_->port() : 1;
    config_ = ConfigFor(port_, kPassword);
    config_.Compression = compression;
  }

  static PostgresStoreConfig ConfigFor(int port, const std::string& password) {
    PostgresStoreConfig c;
    c.ConnInfo = "postgresql://ravo@127.0.0.1:" + std::to_string(port) + "/postgres";
    c.Password = password;
    c.Location = "postgresql://ravo:***@127.0.0.1:" + std::to_string(port) + "/postgres";
    c.Table = "checkpoints";
    return c;
  }

  std::string Name() const override { return "postgresql store " + config_.Location; }
  Result<std::shared_ptr<CheckPointStore>> ConnectToNothing() override {
    return Open(ConfigFor(testing::FreeLoopbackPort(), kPassword));
  }

  // A raw libpq connection to the server, to look behind the store's back.
  PGconn* RawConnection() const {
    const std::string info =
        "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=ravo password=" + kPassword;
    return PQconnectdb(info.c_str());
  }

 private:
  Result<std::shared_ptr<CheckPointStore>> Open(const PostgresStoreConfig& c) const override {
    auto s = NewPostgresStore(c);
    if (!s.ok()) return s.error();
    return std::shared_ptr<CheckPointStore>(*s);
  }

  int port_ = 1;
};

INSTANTIATE_TEST_SUITE_P(Postgres, CheckPointStoreTable,
                         ::testing::ValuesIn(testing::PlainAndCompressed<testing::StoreTarget, postgresBackend>()),
                         testing::StoreTargetName);
INSTANTIATE_TEST_SUITE_P(Postgres, SharedCheckPointStoreTable,
                         ::testing::ValuesIn(testing::PlainAndCompressed<testing::SharedStoreTarget, postgresBackend>()),
                         testing::SharedStoreTargetName);

// One statement on a raw connection; its single value, or the error text.
std::string RawQuery(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
    out = PQgetvalue(r, 0, 0);
  } else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    out = PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

// A crash takes the backends with it: one left behind would go on serving
// the connection it holds, and a client would not see the server gone.
TEST(PostgresStore, AKilledServerLeavesNoBackendServing) {
  postgresBackend b(CompressionOptions{});
  PGconn* raw = b.RawConnection();
  ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
  const pid_t backend = static_cast<pid_t>(std::stol(RawQuery(raw, "SELECT pg_backend_pid()")));
  ASSERT_TRUE(testing::servers_internal::ProcessAlive(backend));
  b.Kill();
  EXPECT_FALSE(testing::servers_internal::ProcessAlive(backend));
  EXPECT_NE(RawQuery(raw, "SELECT 1"), "1");
  PQfinish(raw);
}

TEST(PostgresStore, ExpiredRowsArePurgedByTheReadThatMeetsThemAndByPurge) {
  postgresBackend b(CompressionOptions{});
  auto s = *NewPostgresStore(b.config());
  const Context ctx;
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(s->SetWithTTL(ctx, id, "soon gone", std::chrono::milliseconds(1)));
  ASSERT_FALSE(s->SetWithTTL(ctx, "kept", "long", std::chrono::hours(1)));
  ASSERT_FALSE(s->Set(ctx, "plain", "forever"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PGconn* raw = b.RawConnection();
  ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
  EXPECT_EQ(RawQuery(raw, "SELECT count(*) FROM checkpoints"), "5");
  EXPECT_EQ(*s->Get(ctx, "a"), std::nullopt);
  EXPECT_EQ(RawQuery(raw, "SELECT count(*) FROM checkpoints"), "4");
  auto purged = s->Purge(ctx);
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(RawQuery(raw, "SELECT string_agg(id, ',' ORDER BY id) FROM checkpoints"), "kept,plain");
  PQfinish(raw);
}

TEST(PostgresStore, IDsAndBytesTravelAsParametersNeverAsSQL) {
  postgresBackend b(CompressionOptions{});
  auto s = *b.Connect();
  const Context ctx;
  const std::string hostile[] = {"1'; DROP TABLE checkpoints; --", "$1", "\\x00", "名前", "a\"b"};
  for (const auto& id : hostile) ASSERT_FALSE(s->Set(ctx, id, "for " + id)) << id;
  for (const auto& id : hostile) EXPECT_EQ(*s->Get(ctx, id), "for " + id) << id;
  PGconn* raw = b.RawConnection();
  EXPECT_EQ(RawQuery(raw, "SELECT count(*) FROM checkpoints"), "5");
  PQfinish(raw);
}

TEST(PostgresStore, ATableNameThatIsNoPlainIdentifierIsRefused) {
  for (const char* table : {"", "1abc", "a b", "x\"; DROP TABLE y; --", "t-1"}) {
    PostgresStoreConfig c = postgresBackend::ConfigFor(1, kPassword);
    c.Table = table;
    auto s = NewPostgresStore(c);
    ASSERT_FALSE(s.ok()) << table;
    EXPECT_NE(s.error().message().find("postgresql store " + c.Location), std::string::npos) << s.error().message();
  }
}

TEST(PostgresStore, ManyStoresMakingTheTableAtOnceAllSucceed) {
  postgresBackend b(CompressionOptions{});
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = b.Connect();
      Error err = (*s)->Set(Context(), "id" + std::to_string(i), "x");
      if (err) failures[i] = err.message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(PostgresStore, BadStoredBytesAreAClearError) {
  postgresBackend b(CompressionOptions{});
  auto s = *b.Connect();
  ASSERT_FALSE(s->Set(Context(), "seed", "x"));  // makes the table
  PGconn* raw = b.RawConnection();
  ASSERT_EQ(RawQuery(raw, "INSERT INTO checkpoints (id, data) VALUES ('foreign', '\\x7b7d'), "
                          "('newer', '\\x7276636b09000000000078'), ('torn', '\\x7276636b01')"),
            "");
  PQfinish(raw);
  const struct {
    const char* id;
    const char* text;
  } cases[] = {{"foreign", "not a stored checkpoint"}, {"newer", "newer format version"}, {"torn", "corrupt"}};
  for (const auto& c : cases) {
    auto got = s->Get(Context(), c.id);
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_NE(got.error().message().find(b.Name() + ": checkpoint[" + c.id + "]"), std::string::npos)
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace ravo::postgresstore
