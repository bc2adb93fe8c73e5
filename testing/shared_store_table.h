// The cases a store shared over the network passes beyond the common store
// table (testing/store_table.h): its server crashing mid-run and coming
// back, a claim whose holder died, many processes claiming at once, and
// the ways a connection can be wrong (password, address, server down).
// A shared store's test program includes this header in exactly one file
// and instantiates the suite with its backends:
//
//   INSTANTIATE_TEST_SUITE_P(Redis, SharedCheckPointStoreTable,
//                            ::testing::ValuesIn(PlainAndCompressed<SharedStoreTarget, redisBackend>()),
//                            ravo::testing::SharedStoreTargetName);
//
// Each case makes a fresh backend: a real server of its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravo/ext/stores/compression/checkpoint_compression.h"
#include "ravo/framework/store/checkpoint_store.h"
#include "ravo/testing/store_table.h"

namespace ravo::testing {

class SharedStoreBackend : public StoreBackend {
 public:
  // Ends the server at once (SIGKILL), as a crash would.
  virtual void Kill() = 0;
  // Starts it again over the same data; false (with the reason) on failure.
  virtual bool Restart(std::string* why) = 0;
  // A client that connects with a wrong password.
  virtual Result<std::shared_ptr<store::CheckPointStore>> ConnectWithWrongPassword() = 0;
  // A client of a server address where nothing listens.
  virtual Result<std::shared_ptr<store::CheckPointStore>> ConnectToNothing() = 0;
  // The password of the right connection, which no message may show.
  virtual std::string Password() const = 0;
};

// A shared store backend over a real server of its own (a handle from
// testing/servers.h: RedisServer, PostgresServer) and the configuration of
// the right client. The server's Stop, Kill and Restart make the store
// unreachable, crash it and bring it back; a derived backend starts the
// server, fills in the configuration and says how a client is opened from
// one. Config has a field Password.
template <typename Server, typename Config>
class ServerStoreBackend : public SharedStoreBackend {
 public:
  Result<std::shared_ptr<store::CheckPointStore>> Connect() override { return Open(config_); }
  bool MakeUnreachable() override {
    server_->Stop();
    return true;
  }
  void MakeReachable() override {
    std::string why;
    EXPECT_TRUE(server_->Restart(&why)) << why;
  }
  void Kill() override { server_->Kill(); }
  bool Restart(std::string* why) override { return server_->Restart(why); }
  Result<std::shared_ptr<store::CheckPointStore>> ConnectWithWrongPassword() override {
    Config c = config_;
    c.Password = "not-the-password";
    return Open(c);
  }
  std::string Password() const override { return config_.Password; }

  const Config& config() const { return config_; }

 protected:
  // A client of the store `c` describes.
  virtual Result<std::shared_ptr<store::CheckPointStore>> Open(const Config& c) const = 0;

  std::unique_ptr<Server> server_;
  Config config_;
};

struct SharedStoreTarget {
  std::string name;
  std::function<std::unique_ptr<SharedStoreBackend>()> make;
};

inline std::string SharedStoreTargetName(const ::testing::TestParamInfo<SharedStoreTarget>& info) {
  return info.param.name;
}

// A backend made from its compression options, as the targets "Plain"
// (entries as they are) and "Compressed" (zstd, whatever their size) of
// either table (Target: StoreTarget or SharedStoreTarget).
template <typename Target, typename Backend>
std::vector<Target> PlainAndCompressed() {
  return {Target{"Plain", [] { return std::make_unique<Backend>(store::CompressionOptions{}); }},
          Target{"Compressed",
                 [] { return std::make_unique<Backend>(store::CompressionOptions{.Enabled = true, .MinBytes = 0}); }}};
}

class SharedCheckPointStoreTable : public ::testing::TestWithParam<SharedStoreTarget> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
    store_ = MustConnect();
  }

  std::shared_ptr<store::CheckPointStore> MustConnect() {
    auto c = backend_->Connect();
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  static std::shared_ptr<store::CheckPointClaimer> Claimer(const std::shared_ptr<store::CheckPointStore>& s) {
    return std::dynamic_pointer_cast<store::CheckPointClaimer>(s);
  }

  // The error names the store and the checkpoint and never shows a password.
  void ExpectNamed(const Error& err, const std::string& id, const std::string& password) {
    ASSERT_TRUE(err);
    const std::string text = err.message();
    EXPECT_NE(text.find(backend_->Name()), std::string::npos) << text;
    EXPECT_NE(text.find("checkpoint[" + id + "]"), std::string::npos) << text;
    if (!password.empty()) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
  }

  const Context ctx_{};
  std::unique_ptr<SharedStoreBackend> backend_;
  std::shared_ptr<store::CheckPointStore> store_;
};

TEST_P(SharedCheckPointStoreTable, AServerKilledMidRunFailsClearlyAndKeepsTheCheckpoint) {
  ASSERT_FALSE(store_->Set(ctx_, "1", "pending review"));
  backend_->Kill();
  // Every call fails at once (no hang) with the store and the checkpoint.
  const auto start = std::chrono::steady_clock::now();
  auto got = store_->Get(ctx_, "1");
  ASSERT_FALSE(got.ok());
  ExpectNamed(got.error(), "1", backend_->Password());
  ExpectNamed(store_->Set(ctx_, "1", "overwritten while down?"), "1", backend_->Password());
  ExpectNamed(Claimer(store_)->Claim(ctx_, "1", std::chrono::hours(1)), "1", backend_->Password());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  std::string why;
  ASSERT_TRUE(backend_->Restart(&why)) << why;
  // The same client carries on once the server is back.
  auto back = store_->Get(ctx_, "1");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "pending review");
  EXPECT_FALSE(Claimer(store_)->Claim(ctx_, "1", std::chrono::hours(1)));
  ASSERT_FALSE(store_->Set(ctx_, "1", "answered"));
  EXPECT_EQ(*store_->Get(ctx_, "1"), "answered");
}

TEST_P(SharedCheckPointStoreTable, AServerThatGoesAwayMidWriteLeavesTheOldEntryOrTheNew) {
  const std::string before = PatternBytes(1000);
  const std::string after = PatternBytes(32u << 20);
  ASSERT_FALSE(store_->Set(ctx_, "1", before));
  Error writeErr;
  std::thread writer([&] { writeErr = store_->Set(ctx_, "1", after); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  backend_->Kill();
  writer.join();
  if (writeErr) {
    ExpectNamed(writeErr, "1", backend_->Password());
  }
  std::string why;
  ASSERT_TRUE(backend_->Restart(&why)) << why;
  auto got = MustConnect()->Get(ctx_, "1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(**got == before || **got == after) << (*got)->size() << " bytes";
  // A write that reported success is there.
  if (!writeErr) {
    EXPECT_TRUE(**got == after);
  }
}

TEST_P(SharedCheckPointStoreTable, AClaimWhoseHolderDiedRunsOutAndAnotherWorkerTakesIt) {
  ASSERT_FALSE(store_->Set(ctx_, "1", "pending"));
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto own = backend_->Connect();
    if (!own.ok()) ::_exit(2);
    Error err = Claimer(*own)->Claim(Context(), "1", std::chrono::milliseconds(1500));
    if (err) ::_exit(1);
    ::kill(::getpid(), SIGKILL);  // dies holding the claim
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the holder did not get its claim: " << status;
  auto c = Claimer(store_);
  EXPECT_TRUE(Is(c->Claim(ctx_, "1", std::chrono::hours(1)), store::ErrCheckPointClaimed));
  // The lease runs out; whoever asks first afterwards takes it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Error err;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = c->Claim(ctx_, "1", std::chrono::hours(1));
  } while (Is(err, store::ErrCheckPointClaimed) && std::chrono::steady_clock::now() < until);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(*store_->Get(ctx_, "1"), "pending");
}

TEST_P(SharedCheckPointStoreTable, OfSixteenProcessesClaimingAtOnceExactlyOneWins) {
  constexpr int kProcesses = 16;
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(store_->Set(ctx_, id, std::string("pending ") + id));
  std::shared_ptr<store::CheckPointStore> own;
  // Exit status: a bit per checkpoint won; 8 when a claim failed otherwise.
  const std::vector<int> statuses = RaceInChildren(
      kProcesses,
      [&] {
        auto c = backend_->Connect();
        if (!c.ok()) return false;
        own = *c;
        // Connected before the gate opens, so the claims race for real.
        return own->Get(Context(), "a").ok();
      },
      [&] {
        int won = 0, bit = 1;
        for (const char* id : {"a", "b", "c"}) {
          Error err = Claimer(own)->Claim(Context(), id, std::chrono::hours(1));
          if (!err) {
            won |= bit;
          } else if (!Is(err, store::ErrCheckPointClaimed)) {
            return 8;
          }
          bit <<= 1;
        }
        return won;
      });
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kProcesses));
  int winners[3] = {0, 0, 0};
  for (int status : statuses) {
    ASSERT_GE(status, 0);
    ASSERT_LT(status, 8) << "a claim failed for another reason than a claim";
    for (int k = 0; k < 3; ++k) winners[k] += (status >> k) & 1;
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(winners[k], 1) << "checkpoint " << "abc"[k];
}

TEST_P(SharedCheckPointStoreTable, AWrongPasswordOrAddressFailsClearlyWithoutThePassword) {
  ASSERT_FALSE(store_->Set(ctx_, "1", "kept"));
  struct Case {
    const char* what;
    Result<std::shared_ptr<store::CheckPointStore>> client;
  };
  Case cases[] = {
      {"wrong password", backend_->ConnectWithWrongPassword()},
      {"nothing listening", backend_->ConnectToNothing()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.client.ok()) {
      // Refused before any call: the error still names no password.
      EXPECT_EQ(c.client.error().message().find(backend_->Password()), std::string::npos);
      continue;
    }
    auto got = (*c.client)->Get(ctx_, "1");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("checkpoint[1]"), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find(backend_->Password()), std::string::npos) << got.error().message();
    Error set = (*c.client)->Set(ctx_, "1", "must not land");
    ASSERT_TRUE(set);
    EXPECT_EQ(set.message().find(backend_->Password()), std::string::npos) << set.message();
  }
  EXPECT_EQ(*store_->Get(ctx_, "1"), "kept");
}

TEST_P(SharedCheckPointStoreTable, ACallEndsWithItsContextsDeadline) {
  ASSERT_FALSE(store_->Set(ctx_, "1", "kept"));
  auto expired = WithTimeout(ctx_, std::chrono::milliseconds(0));
  expired.ctx.Wait(std::chrono::milliseconds(100));
  auto got = store_->Get(expired.ctx, "1");
  ASSERT_FALSE(got.ok());
  ExpectNamed(got.error(), "1", backend_->Password());
  EXPECT_EQ(*store_->Get(ctx_, "1"), "kept");
}

}  // namespace ravo::testing
