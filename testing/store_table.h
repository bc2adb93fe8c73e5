// The cases every checkpoint store passes, as one parametrized gtest suite.
// A store's test program includes this header in exactly one file and
// instantiates the suite with its backends:
//
//   using ravo::testing::CheckPointStoreTable;
//   INSTANTIATE_TEST_SUITE_P(Sqlite, CheckPointStoreTable,
//                            ::testing::Values(ravo::testing::StoreTarget{"Sqlite", [] { return ...; }}),
//                            ravo::testing::StoreTargetName);
//
// Each case makes a fresh backend (an empty store of its own). Cases that
// need an optional contract (delete, claim, expiry) or a property of the
// backend (shared between processes, can be made unreachable) are skipped
// for a store without it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::testing {

// One store under test.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // A new client of this backend's store; every client sees the same
  // entries. Forked children call it to get a client of their own, at a
  // time when the parent holds no client (a connection must not cross a
  // fork).
  virtual Result<std::shared_ptr<store::CheckPointStore>> Connect() = 0;
  // How the store's error texts name it.
  virtual std::string Name() const = 0;
  // Whether clients made in other processes share the entries.
  virtual bool SharedBetweenProcesses() const { return true; }
  // Makes the store unreachable (a missing file, a stopped server) until
  // MakeReachable; false when the backend has no such state.
  virtual bool MakeUnreachable() { return false; }
  virtual void MakeReachable() {}
};

struct StoreTarget {
  std::string name;
  std::function<std::unique_ptr<StoreBackend>()> make;
};

inline std::string StoreTargetName(const ::testing::TestParamInfo<StoreTarget>& info) { return info.param.name; }

// Forks `n` children. Each runs `ready` (false ends it with status 255),
// then waits at a gate that opens for all of them at once, then ends with
// the status `race` returns. Returns their exit statuses (-1 for a child
// that did not exit normally). Children end with _exit: no test state is
// torn down twice.
inline std::vector<int> RaceInChildren(int n, const std::function<bool()>& ready, const std::function<int()>& race) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      if (!ready()) ::_exit(255);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      ::_exit(race());
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate for all at once
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    statuses.push_back(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

class CheckPointStoreTable : public ::testing::TestWithParam<StoreTarget> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
    auto c = backend_->Connect();
    ASSERT_TRUE(c.ok()) << c.error().message();
    store_ = *c;
  }

  template <typename T>
  std::shared_ptr<T> As() const {
    return std::dynamic_pointer_cast<T>(store_);
  }

  std::optional<std::string> MustGet(store::CheckPointStore& s, const std::string& id) {
    auto got = s.Get(ctx_, id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }

  // The error names the store and the checkpoint.
  void ExpectNamed(const Error& err, const std::string& id) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(backend_->Name()), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("checkpoint[" + id + "]"), std::string::npos) << err.message();
  }

  const Context ctx_{};
  std::unique_ptr<StoreBackend> backend_;
  std::shared_ptr<store::CheckPointStore> store_;
};

// Bytes of every value, a zero byte among them, in a pattern that shows a
// shifted or cut copy.
inline std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFF);
  }
  return s;
}

TEST_P(CheckPointStoreTable, AMissingIDReadsAsAbsent) {
  EXPECT_EQ(MustGet(*store_, "never-written"), std::nullopt);
  if (auto d = As<store::CheckPointDeleter>()) {
    EXPECT_FALSE(d->Delete(ctx_, "never-written"));
  }
  if (auto c = As<store::CheckPointClaimer>()) {
    Error err = c->Claim(ctx_, "never-written", std::chrono::hours(1));
    EXPECT_TRUE(Is(err, store::ErrCheckPointNotFound)) << err.message();
    ExpectNamed(err, "never-written");
  }
}

TEST_P(CheckPointStoreTable, BytesComeBackAsTheyWereSet) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const struct {
    const char* id;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"nul", std::string("\0a\0", 3)},
      {"every byte", all},
      {"8 MiB", PatternBytes(8u << 20)},
  };
  for (const auto& c : cases) ASSERT_FALSE(store_->Set(ctx_, c.id, c.bytes)) << c.id;
  auto other = backend_->Connect();
  ASSERT_TRUE(other.ok()) << other.error().message();
  for (const auto& c : cases) {
    for (auto* client : {store_.get(), other->get()}) {
      auto got = MustGet(*client, c.id);
      ASSERT_TRUE(got.has_value()) << c.id;
      EXPECT_TRUE(*got == c.bytes) << c.id << ": " << got->size() << " bytes of " << c.bytes.size();
    }
  }
}

TEST_P(CheckPointStoreTable, ASetReplacesTheEntryOfItsIDOnly) {
  ASSERT_FALSE(store_->Set(ctx_, "1", "first"));
  ASSERT_FALSE(store_->Set(ctx_, "2", "other"));
  ASSERT_FALSE(store_->Set(ctx_, "1", "second, longer than the first"));
  ASSERT_FALSE(store_->Set(ctx_, "1", "third"));
  EXPECT_EQ(MustGet(*store_, "1"), "third");
  EXPECT_EQ(MustGet(*store_, "2"), "other");
}

TEST_P(CheckPointStoreTable, DeleteRemovesOneEntry) {
  auto d = As<store::CheckPointDeleter>();
  if (!d) GTEST_SKIP() << "the store cannot delete";
  ASSERT_FALSE(store_->Set(ctx_, "1", "one"));
  ASSERT_FALSE(store_->Set(ctx_, "2", "two"));
  ASSERT_FALSE(d->Delete(ctx_, "1"));
  EXPECT_EQ(MustGet(*store_, "1"), std::nullopt);
  EXPECT_EQ(MustGet(*store_, "2"), "two");
  ASSERT_FALSE(d->Delete(ctx_, "1"));  // again: nothing to do
  ASSERT_FALSE(store_->Set(ctx_, "1", "back"));
  EXPECT_EQ(MustGet(*store_, "1"), "back");
}

TEST_P(CheckPointStoreTable, ExpiredEntriesAreGoneAndAPlainSetNeverExpires) {
  auto e = As<store::CheckPointExpirer>();
  if (!e) GTEST_SKIP() << "the store has no expiry";
  using std::chrono::milliseconds;
  ASSERT_FALSE(e->SetWithTTL(ctx_, "long", "kept", std::chrono::hours(1)));
  ASSERT_FALSE(e->SetWithTTL(ctx_, "now", "gone", milliseconds(0)));
  ASSERT_FALSE(e->SetWithTTL(ctx_, "short", "gone soon", milliseconds(40)));
  ASSERT_FALSE(e->SetWithTTL(ctx_, "renewed", "was short", milliseconds(40)));
  ASSERT_FALSE(store_->Set(ctx_, "renewed", "now plain"));
  EXPECT_EQ(MustGet(*store_, "long"), "kept");
  EXPECT_EQ(MustGet(*store_, "now"), std::nullopt);
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_EQ(MustGet(*store_, "short"), std::nullopt);
  EXPECT_EQ(MustGet(*store_, "renewed"), "now plain");
  EXPECT_EQ(MustGet(*store_, "long"), "kept");
  if (auto c = As<store::CheckPointClaimer>()) {
    EXPECT_TRUE(Is(c->Claim(ctx_, "short", std::chrono::hours(1)), store::ErrCheckPointNotFound));
  }
  // An expired entry can be written again.
  ASSERT_FALSE(store_->Set(ctx_, "short", "again"));
  EXPECT_EQ(MustGet(*store_, "short"), "again");
}

TEST_P(CheckPointStoreTable, AClaimHoldsUntilTheNextSetADeleteOrTheEndOfItsLease) {
  auto c = As<store::CheckPointClaimer>();
  if (!c) GTEST_SKIP() << "the store cannot claim";
  const auto hour = std::chrono::hours(1);
  ASSERT_FALSE(store_->Set(ctx_, "1", "pending"));
  ASSERT_FALSE(c->Claim(ctx_, "1", hour));
  Error second = c->Claim(ctx_, "1", hour);
  EXPECT_TRUE(Is(second, store::ErrCheckPointClaimed)) << second.message();
  ExpectNamed(second, "1");
  // Another client sees the claim too, and the bytes stay readable.
  auto other = backend_->Connect();
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto otherClaimer = std::dynamic_pointer_cast<store::CheckPointClaimer>(*other);
  ASSERT_NE(otherClaimer, nullptr);
  EXPECT_TRUE(Is(otherClaimer->Claim(ctx_, "1", hour), store::ErrCheckPointClaimed));
  EXPECT_EQ(MustGet(**other, "1"), "pending");
  // A claim is per ID.
  ASSERT_FALSE(store_->Set(ctx_, "2", "other"));
  EXPECT_FALSE(c->Claim(ctx_, "2", hour));

  // Released by the next Set.
  ASSERT_FALSE(store_->Set(ctx_, "1", "pending again"));
  ASSERT_FALSE(otherClaimer->Claim(ctx_, "1", hour));
  EXPECT_TRUE(Is(c->Claim(ctx_, "1", hour), store::ErrCheckPointClaimed));

  // Released by a delete: the entry is gone, and a new one is free.
  if (auto d = As<store::CheckPointDeleter>()) {
    ASSERT_FALSE(d->Delete(ctx_, "1"));
    EXPECT_TRUE(Is(c->Claim(ctx_, "1", hour), store::ErrCheckPointNotFound));
    ASSERT_FALSE(store_->Set(ctx_, "1", "new"));
    EXPECT_FALSE(c->Claim(ctx_, "1", hour));
  }

  // Released when its lease ends.
  ASSERT_FALSE(store_->Set(ctx_, "3", "leased"));
  ASSERT_FALSE(c->Claim(ctx_, "3", std::chrono::milliseconds(40)));
  EXPECT_TRUE(Is(c->Claim(ctx_, "3", hour), store::ErrCheckPointClaimed));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(otherClaimer->Claim(ctx_, "3", hour));
}

TEST_P(CheckPointStoreTable, OfSixteenThreadsClaimingAtOnceExactlyOneWins) {
  auto c = As<store::CheckPointClaimer>();
  if (!c) GTEST_SKIP() << "the store cannot claim";
  ASSERT_FALSE(store_->Set(ctx_, "1", "pending"));
  constexpr int kThreads = 16;
  // Half the threads share the first client, the others have one each.
  std::vector<std::shared_ptr<store::CheckPointClaimer>> clients;
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2 == 0) {
      clients.push_back(c);
      continue;
    }
    auto own = backend_->Connect();
    ASSERT_TRUE(own.ok()) << own.error().message();
    clients.push_back(std::dynamic_pointer_cast<store::CheckPointClaimer>(*own));
  }
  std::atomic<int> ready{0}, won{0}, lost{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      Error err = clients[static_cast<size_t>(i)]->Claim(ctx_, "1", std::chrono::hours(1));
      if (!err) {
        won.fetch_add(1);
      } else if (Is(err, store::ErrCheckPointClaimed)) {
        lost.fetch_add(1);
      } else {
        failures[static_cast<size_t>(i)] = err.message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kThreads - 1);
}

TEST_P(CheckPointStoreTable, OfFourProcessesClaimingAtOnceExactlyOneWins) {
  if (!As<store::CheckPointClaimer>()) GTEST_SKIP() << "the store cannot claim";
  if (!backend_->SharedBetweenProcesses()) GTEST_SKIP() << "the store lives in one process";
  ASSERT_FALSE(store_->Set(ctx_, "1", "pending"));
  store_.reset();
  constexpr int kProcesses = 4;
  std::shared_ptr<store::CheckPointClaimer> claimer;
  // Exit status: 0 won, 1 lost to another claim, 2 anything else.
  const std::vector<int> statuses = RaceInChildren(
      kProcesses,
      [&] {
        auto client = backend_->Connect();
        if (client.ok()) claimer = std::dynamic_pointer_cast<store::CheckPointClaimer>(*client);
        return claimer != nullptr;
      },
      [&] {
        Error err = claimer->Claim(Context(), "1", std::chrono::hours(1));
        return !err ? 0 : Is(err, store::ErrCheckPointClaimed) ? 1 : 2;
      });
  int won = 0, lost = 0;
  for (int status : statuses) {
    ASSERT_GE(status, 0);
    if (status == 0) ++won;
    if (status == 1) ++lost;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kProcesses - 1);
  auto again = backend_->Connect();
  ASSERT_TRUE(again.ok()) << again.error().message();
  store_ = *again;
  EXPECT_TRUE(Is(As<store::CheckPointClaimer>()->Claim(ctx_, "1", std::chrono::hours(1)),
                 store::ErrCheckPointClaimed));
}

TEST_P(CheckPointStoreTable, AnUnreachableStoreFailsClearlyAndLosesNothing) {
  ASSERT_FALSE(store_->Set(ctx_, "1", "kept"));
  if (!backend_->MakeUnreachable()) GTEST_SKIP() << "the store cannot be made unreachable";
  auto client = backend_->Connect();
  if (!client.ok()) {
    EXPECT_NE(client.error().message().find(backend_->Name()), std::string::npos) << client.error().message();
  } else {
    auto got = (*client)->Get(ctx_, "1");
    ASSERT_FALSE(got.ok());
    ExpectNamed(got.error(), "1");
    Error set = (*client)->Set(ctx_, "1", "lost?");
    ExpectNamed(set, "1");
  }
  backend_->MakeReachable();
  auto back = backend_->Connect();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(MustGet(**back, "1"), "kept");
}

}  // namespace ravo::testing
