/*
 * Runs the shared checkpoint store table on a SQLite file and adds tests that work on the file
 * behind the store's back. Those plant or read rows through a second connection, point the store
 * at paths it cannot open, and fork children that are killed or run out of file space while
 * writing. In the fork tests the parent closes its store before forking and the child opens its
 * own, because a SQLite connection must not cross a fork. The parent afterwards reopens the file
 * to see what survived.
 */
#include "ravo/ext/stores/sqlite/sqlite_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ravo/framework/store/envelope.h"
#include "ravo/testing/store_table.h"
#include "ravo/testing/temp_dir.h"

namespace ravo::sqlitestore {
namespace {

namespace fs = std::filesystem;
using testing::CheckPointStoreTable;
using testing::TempDir;

// Gives the shared table one database file in a folder of its own; stores made by Connect have
// separate connections to that same file. `dir_` must stay declared before `file_`, whose
// initializer uses it.
class sqliteBackend : public testing::StoreBackend {
 public:
  sqliteBackend() : file_(dir_.path() + "/checkpoints.db") {}
  // Runs before dir_ is destroyed, so that the folder is back at the path dir_ knows.
  ~sqliteBackend() override {
    if (away_) MakeReachable();
  }
  Result<std::shared_ptr<store::CheckPointStore>> Connect() override {
    auto s = NewSqliteStore(Context(), {.Path = file_});
    if (!s.ok()) return s.error();
    return std::shared_ptr<store::CheckPointStore>(*s);
  }
  std::string Name() const override { return "sqlite store " + file_; }
  // The folder moves away: the file cannot be opened.
  bool MakeUnreachable() override {
    away_ = ::rename(dir_.path().c_str(), (dir_.path() + ".away").c_str()) == 0;
    return away_;
  }
  void MakeReachable() override {
    // If the rename back fails, away_ stays true and the destructor tries once more.
    if (::rename((dir_.path() + ".away").c_str(), dir_.path().c_str()) == 0) away_ = false;
  }

 private:
  TempDir dir_;
  std::string file_;
  bool away_ = false;
};

INSTANTIATE_TEST_SUITE_P(Sqlite, CheckPointStoreTable,
                         ::testing::Values(testing::StoreTarget{"Sqlite",
                                                                [] { return std::make_unique<sqliteBackend>(); }}),
                         testing::StoreTargetName);

// Fatal assertions need a void function, so a failed opening is recorded here and null is
// returned; a caller that goes on must check for it.
std::shared_ptr<SqliteStore> MustOpen(const std::string& path) {
  auto s = NewSqliteStore(Context(), {.Path = path});
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// Runs `sql` on the file with a connection of its own (what another program
// could do to the file).
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so its own free has to release it; null is accepted.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Writes bytes for an x'...' literal, which lets zero bytes and quotes pass through SQL text. The
// high half comes first: 0xAB gives "ab". The casts keep a negative char from being sign-extended.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (char c : bytes) {
    s.push_back(digits[(static_cast<uint8_t>(c) >> 4) & 0xF]);
    s.push_back(digits[static_cast<uint8_t>(c) & 0xF]);
  }
  return s;
}

TEST(SqliteStore, StoredBytesThatAreNotAGoodCheckpointAreReportedAndKept) {
  TempDir dir;
  const std::string path = dir.path() + "/c.db";
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  const std::string good = store::Seal("checkpoint bytes");
  std::string newer = good;
  // Byte 4, right after the four leading bytes, holds the format version. One above the current
  // version is the smallest value a reader must refuse as newer.
  newer[4] = static_cast<char>(store::kEnvelopeVersion + 1);
  const struct {
    const char* id;
    std::string stored;
    Error kind;
  } cases[] = {
      {"foreign", "a row another program wrote", store::ErrUnknownFormat},
      {"newer", newer, store::ErrNewerFormat},
      {"truncated", good.substr(0, good.size() - 3), store::ErrCorrupt},
      {"header only", good.substr(0, 7), store::ErrCorrupt},
  };
  for (const auto& c : cases) {
    // The row leaves expires_at null, so it never counts as expired and Get goes on to examine the
    // bytes. The store is already open and has to see rows committed by this other connection.
    Exec(path, std::string("INSERT INTO ravo_checkpoints (id, data) VALUES ('") + c.id + "', x'" + Hex(c.stored) +
                   "')");
  }
  for (const auto& c : cases) {
    auto got = s->Get(Context(), c.id);
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_TRUE(Is(got.error(), c.kind)) << got.error().message();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(got.error().message().rfind("sqlite store " + path + ": checkpoint[" + c.id + "]: ", 0), 0u)
        << got.error().message();
    // Still there for a newer build or a person to look at.
    auto again = s->Get(Context(), c.id);
    // An absent entry would be a success holding no value, so a second error proves that the first
    // read did not remove the row.
    EXPECT_FALSE(again.ok());
  }
}

TEST(SqliteStore, AWrongPathOrAFileThatIsNotADatabaseIsAnErrorNamingThePath) {
  TempDir dir;
  const std::string notDb = dir.path() + "/notes.txt";
  const std::string text = std::string("plain text, long enough to be a header of something else\n") + std::string(2000, 'x');
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the store opens it. It must not be empty: SQLite takes an empty file for a new database.
  std::ofstream(notDb) << text;
  // In turn: a folder that does not exist, which SQLite does not create, a folder in place of a
  // file, a file with other content, and no path.
  const std::string cases[] = {dir.path() + "/missing/folder/c.db", dir.path(), notDb, ""};
  for (const std::string& path : cases) {
    auto s = NewSqliteStore(Context(), {.Path = path});
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error().message().rfind("sqlite store " + path + ": ", 0), 0u) << s.error().message();
  }
  // Opening asks for WAL mode and would create a table, both of which write, so the foreign file
  // is compared with what was put there.
  std::ifstream in(notDb);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, text);
}

// A writer killed in the middle of writing leaves the old entry or the new
// one, never a mix or a damaged one.
TEST(SqliteStore, AWriterKilledMidWriteLeavesTheOldOrTheNewEntry) {
  TempDir dir;
  const std::string path = dir.path() + "/c.db";
  // The values differ in length, 2 MiB and 3 MiB, so the byte count in the failure message helps
  // tell which one was damaged.
  const std::string a(2u << 20, 'a'), b = testing::PatternBytes(3u << 20);
  {
    auto s = MustOpen(path);
    ASSERT_FALSE(s->Set(Context(), "1", a));
  }
  // The kill comes 1, 8, 15 and 22 milliseconds after the child's signal, to hit different points
  // of its writes.
  for (int round = 0; round < 4; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = NewSqliteStore(Context(), {.Path = path});
      if (!s.ok()) ::_exit(2);
      for (int i = 0;; ++i) {
        // The byte goes out once the first write has succeeded, so the parent cannot kill the
        // child while it is still opening the file. Even rounds write `a` and odd ones `b`, so the
        // next write changes the value.
        if (i == 1) (void)!::write(started[1], "x", 1);
        if ((*s)->Set(Context(), "1", i % 2 ? b : a)) ::_exit(3);
      }
    }
    ::close(started[1]);
    char byte;
    // The parent has closed its own writing end, so a child that dies early makes this read return
    // 0 instead of blocking for good.
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::usleep(static_cast<useconds_t>(1000 + round * 7000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child loops until a write fails and then exits with a code; ending by signal therefore
    // shows that no write had failed before.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    auto s = MustOpen(path);
    auto got = s->Get(Context(), "1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(**got == a || **got == b) << "round " << round << ": " << (*got)->size() << " bytes";
  }
}

// The file may not grow (a full disk, as the process sees it): the write
// fails with an error naming the store and the checkpoint, and the entry
// written before is intact.
TEST(SqliteStore, AWriteThatDoesNotFitFailsAndKeepsTheEntryBefore) {
  TempDir dir;
  const std::string path = dir.path() + "/c.db";
  {
    auto s = MustOpen(path);
    ASSERT_FALSE(s->Set(Context(), "1", "before"));
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Assertions in the child would not reach the parent's test result, so it reports by exit code:
  // 2 for setup, 3 if the write succeeded, 4 for a wrong message, 5 if the old entry is lost.
  // SIGXFSZ is ignored because it would kill the process; the write then fails with an error.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto s = NewSqliteStore(Context(), {.Path = path});
    if (!s.ok()) ::_exit(2);
    std::error_code ec;
    uintmax_t used = 0;
    // The limit applies to each file by itself, so it starts from the largest one in the folder,
    // which may be the log and not the database.
    for (const auto& e : fs::directory_iterator(dir.path(), ec)) used = std::max(used, e.file_size(ec));
    // Leaves 256 KiB of room, far less than the 8 MiB written next. It is set after opening, so
    // the opening itself is not affected, and it ends with the child.
    rlimit lim{static_cast<rlim_t>(used + (256u << 10)), static_cast<rlim_t>(used + (256u << 10))};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    Error err = (*s)->Set(Context(), "1", testing::PatternBytes(8u << 20));
    if (!err) ::_exit(3);
    if (err.message().rfind("sqlite store " + path + ": checkpoint[1]: cannot write: ", 0) != 0) ::_exit(4);
    auto got = (*s)->Get(Context(), "1");
    ::_exit(got.ok() && got->has_value() && **got == "before" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto s = MustOpen(path);
  auto got = s->Get(Context(), "1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->value_or("<absent>"), "before");
  // And the store goes on working.
  ASSERT_FALSE(s->Set(Context(), "1", "after"));
  EXPECT_EQ(s->Get(Context(), "1")->value_or("<absent>"), "after");
}

TEST(SqliteStore, PurgeRemovesExpiredEntriesFromTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/c.db";
  auto s = MustOpen(path);
  // Zero and negative lifetimes give entries that have expired by the time Purge runs, without any
  // sleep. Set sweeps no sooner than 60 seconds after opening, so both rows are still there for
  // Purge to count.
  ASSERT_FALSE(s->SetWithTTL(Context(), "old", "x", std::chrono::milliseconds(0)));
  ASSERT_FALSE(s->SetWithTTL(Context(), "older", "y", std::chrono::milliseconds(-5)));
  ASSERT_FALSE(s->SetWithTTL(Context(), "live", "z", std::chrono::hours(1)));
  ASSERT_FALSE(s->Set(Context(), "plain", "p"));
  auto n = s->Purge(Context());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Get hides expired entries whether or not their rows exist, so the table is read directly.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(id, ',') FROM (SELECT id FROM ravo_checkpoints ORDER BY id)", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "live,plain");
  // The statement must go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace ravo::sqlitestore
