#include <gtest/gtest.h>

#include "ravo/framework/store/envelope.h"
#include "ravo/framework/store/memory_store.h"
#include "ravo/testing/store_table.h"

namespace ravo::store {
namespace {

using testing::CheckPointStoreTable;

// Every client of a memory backend is the one store.
class memoryBackend : public testing::StoreBackend {
 public:
  explicit memoryBackend(std::shared_ptr<CheckPointStore> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<CheckPointStore>> Connect() override { return s_; }
  std::string Name() const override { return "memory store"; }
  bool SharedBetweenProcesses() const override { return false; }

 private:
  std::shared_ptr<CheckPointStore> s_;
};

INSTANTIATE_TEST_SUITE_P(
    Memory, CheckPointStoreTable,
    ::testing::Values(
        testing::StoreTarget{"Plain", [] { return std::make_unique<memoryBackend>(NewInMemoryStore()); }},
        testing::StoreTarget{"WithClaims",
                             [] { return std::make_unique<memoryBackend>(NewInMemoryStoreWithClaims()); }}),
    testing::StoreTargetName);

TEST(InMemoryStore, ThePlainStoreHasNoneOfTheOptionalContracts) {
  auto s = NewInMemoryStore();
  EXPECT_EQ(std::dynamic_pointer_cast<CheckPointDeleter>(s), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<CheckPointClaimer>(s), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<CheckPointExpirer>(s), nullptr);
  // Each store is its own.
  ASSERT_FALSE(s->Set(Context(), "1", "x"));
  auto other = NewInMemoryStore()->Get(Context(), "1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

// Bytes lent by the plain store stay as they were when the entry is written
// again, and the entry then lends (and returns) the new bytes.
TEST(InMemoryStore, LentBytesOutliveTheEntryTheyCameFrom) {
  auto s = NewInMemoryStore();
  auto lender = std::dynamic_pointer_cast<CheckPointLender>(s);
  ASSERT_NE(lender, nullptr);
  EXPECT_EQ(lender->Lend(Context(), "1"), nullptr);
  const std::string first(2000, 'a');
  ASSERT_FALSE(s->Set(Context(), "1", first));
  auto lent = lender->Lend(Context(), "1");
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(*lent, first);
  ASSERT_FALSE(s->Set(Context(), "1", std::string(3000, 'b')));
  EXPECT_EQ(*lent, first);
  EXPECT_EQ(*lender->Lend(Context(), "1"), std::string(3000, 'b'));
  auto got = s->Get(Context(), "1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, std::string(3000, 'b'));
}

TEST(Envelope, OpensWhatItSealed) {
  for (const std::string& payload : {std::string(), std::string("\0\xff", 2), testing::PatternBytes(100000)}) {
    const std::string sealed = Seal(payload);
    ASSERT_EQ(sealed.size(), kEnvelopeHeaderSize + payload.size());
    auto opened = OpenRaw(sealed, "s: checkpoint[1]");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(*opened == payload);
  }
  // The standard check value of CRC-32.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
}

TEST(Envelope, TellsForeignAndNewerBytesFromDamagedOnes) {
  const std::string good = Seal("a checkpoint");
  std::string newer = good;
  newer[4] = static_cast<char>(kEnvelopeVersion + 1);
  std::string otherCodec = Seal("compressed?", 7);
  std::string flipped = good;
  flipped.back() ^= 0x01;
  std::string zeroVersion = good;
  zeroVersion[4] = 0;
  const struct {
    const char* name;
    std::string stored;
    Error kind;
  } cases[] = {
      {"empty", "", ErrUnknownFormat},
      {"plain text", "hello, world", ErrUnknownFormat},
      {"marker cut", good.substr(0, 3), ErrUnknownFormat},
      {"header cut", good.substr(0, kEnvelopeHeaderSize - 1), ErrCorrupt},
      {"payload cut", good.substr(0, good.size() - 1), ErrCorrupt},
      {"payload flipped", flipped, ErrCorrupt},
      {"version zero", zeroVersion, ErrCorrupt},
      {"newer version", newer, ErrNewerFormat},
      {"unknown codec", otherCodec, ErrNewerFormat},
  };
  for (const auto& c : cases) {
    auto opened = OpenRaw(c.stored, "sqlite store x.db: checkpoint[7]");
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(Is(opened.error(), c.kind)) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened.error().message().rfind("sqlite store x.db: checkpoint[7]: ", 0), 0u) << opened.error().message();
  }
}

TEST(RedactURL, HidesPasswordsOnly) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"sqlite:/var/lib/x.db", "sqlite:/var/lib/x.db"},
      {"redis://127.0.0.1:6379/prefix", "redis://127.0.0.1:6379/prefix"},
      {"redis://:secret@host:6379/p", "redis://:***@host:6379/p"},
      {"postgresql://user:secret@host/db", "postgresql://user:***@host/db"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      {"postgresql://u:p%40ss@host", "postgresql://u:***@host"},
      {"postgresql://host/db?user=u&password=secret&sslmode=disable",
       "postgresql://host/db?user=u&password=***&sslmode=disable"},
      {"postgresql://host/db?password=secret", "postgresql://host/db?password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace ravo::store
