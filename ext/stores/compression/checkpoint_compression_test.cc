/*
 * Exercises sealing and opening from both ends: round trips under several options, the choice
 * between raw and zstd, and the errors for damaged or foreign entries. Inputs come from two
 * generators that give the same bytes on each run. Bad entries are built by hand and wrapped with
 * Seal directly, since SealCheckPoint would not produce them. The dictionary test needs a program
 * with a built-in dictionary whose ID is not 0.
 */
#include "ravo/ext/stores/compression/checkpoint_compression.h"

#include <gtest/gtest.h>
#include <zstd.h>


namespace ravo::store {
namespace {

// Bytes that do not compress.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  // The state of this xorshift generator must not start at 0, which the shifts would keep at 0
  // forever.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

constexpr std::string_view kWhere = "test store: checkpoint[1]";

// Text that repeats the way checkpoints do (type names, field names).
std::string Repetitive(size_t n) {
  std::string s;
  while (s.size() < n) s += "_ravo_adk_serialization RunCtx Session Events AgentName TicketBooker ";
  // The loop adds whole phrases of 69 bytes and overshoots: for 63, one phrase is cut back; for
  // 5000, 73 phrases (5037 bytes) are.
  s.resize(n);
  return s;
}

TEST(CheckPointCompression, WhatIsSealedOpensAgainWithEveryOption) {
  const CompressionOptions off{};
  const CompressionOptions on{.Enabled = true, .MinBytes = 0};
  const CompressionOptions noDict{.Enabled = true, .Dictionary = false, .MinBytes = 0};
  const CompressionOptions level19{.Enabled = true, .Level = 19, .MinBytes = 0};
  // The explicit length keeps the leading NUL; as a plain literal the second input would be empty
  // like the first.
  const std::string inputs[] = {"", std::string("\0\1\2", 3), Repetitive(5000), Noise(70000)};
  for (const CompressionOptions& c : {off, on, noDict, level19}) {
    for (const std::string& in : inputs) {
      const std::string sealed = SealCheckPoint(in, c);
      auto out = OpenCheckPoint(sealed, kWhere);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_TRUE(*out == in) << in.size();
    }
  }
}

TEST(CheckPointCompression, CompressesOnlyWhereItPays) {
  const CompressionOptions on{.Enabled = true, .MinBytes = 64};
  const struct {
    const char* what;
    std::string in;
    uint8_t codec;
  } cases[] = {
      {"repetitive", Repetitive(5000), kCodecZstd},
      {"random bytes do not shrink", Noise(5000), kCodecRaw},
      {"below the minimum", Repetitive(63), kCodecRaw},
  };
  for (const auto& c : cases) {
    const std::string sealed = SealCheckPoint(c.in, on);
    // Byte 5 of the envelope holds the codec.
    EXPECT_EQ(static_cast<uint8_t>(sealed[5]), c.codec) << c.what;
    // Falling back to raw bounds the growth: an entry exceeds its input by the envelope header at
    // most.
    EXPECT_LE(sealed.size(), c.in.size() + kEnvelopeHeaderSize) << c.what;
  }
  EXPECT_LT(SealCheckPoint(Repetitive(5000), on).size(), 500u);
  // Off: the envelope alone, whatever the input.
  EXPECT_EQ(SealCheckPoint(Repetitive(5000), CompressionOptions{}), Seal(Repetitive(5000)));
}

TEST(CheckPointCompression, BadFramesAreCorruptAndUnknownDictionariesNewer) {
  // Made without a dictionary, so that the cut frame fails as damaged and not over a dictionary
  // ID.
  const std::string good = SealCheckPoint(Repetitive(5000), {.Enabled = true, .Dictionary = false});
  std::string frame = good.substr(kEnvelopeHeaderSize);
  std::string cut = frame.substr(0, frame.size() / 2);

  // A frame header naming dictionary 0x12345678, which this build does not
  // have: descriptor 0x23 (single segment, 4-byte dictionary ID, 1-byte
  // content size), the ID, a content size of 10, then whatever.
  std::string withID = "\x28\xb5\x2f\xfd\x23";
  withID += std::string("\x78\x56\x34\x12", 4);
  // A size of 10 passes the size limit, so the dictionary check is reached; the blocks behind it
  // are never decoded.
  withID += "\x0a";
  withID += "garbage blocks";

  const struct {
    const char* what;
    std::string stored;
    Error want;
  } cases[] = {
      {"cut frame", Seal(cut, kCodecZstd), ErrCorrupt},
      {"not a frame", Seal("plain text, not zstd", kCodecZstd), ErrCorrupt},
      {"unknown dictionary", Seal(withID, kCodecZstd), ErrNewerFormat},
      {"unknown codec", Seal(frame, 9), ErrNewerFormat},
  };
  for (const auto& c : cases) {
    auto out = OpenCheckPoint(c.stored, kWhere);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_TRUE(Is(out.error(), c.want)) << c.what << ": " << out.error().message();
    // `rfind` from position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(out.error().message().rfind(kWhere, 0), 0u) << out.error().message();
  }
}

TEST(CheckPointCompression, AFrameClaimingAHugeSizeIsRefusedBeforeAllocating) {
  // A frame header announcing 2^40 bytes of content, and nothing else.
  std::string frame = "\x28\xb5\x2f\xfd";
  frame.push_back(static_cast<char>(0xE0));  // 8-byte content size, single segment
  // The size is little-endian: a 1 in byte 5 counts 2^(8*5) = 2^40, above the limit of 2^30.
  for (int i = 0; i < 8; ++i) frame.push_back(i == 5 ? '\x01' : '\0');
  auto out = OpenCheckPoint(Seal(frame, kCodecZstd), kWhere);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrCorrupt)) << out.error().message();
}

TEST(CheckPointCompression, TheBuiltInDictionaryIsUsedWhenAskedFor) {
  const uint32_t id = DictionaryID(BuiltInDictionary());
  ASSERT_NE(id, 0u) << "the program carries a dictionary";
  const std::string in = Repetitive(3000);
  // Level stays at its default of 3, which takes the prepared dictionary.
  const std::string with = SealCheckPoint(in, {.Enabled = true, .MinBytes = 0});
  const std::string without = SealCheckPoint(in, {.Enabled = true, .Dictionary = false, .MinBytes = 0});
  // The frame header (after the envelope's) names the dictionary it needs.
  EXPECT_EQ(ZSTD_getDictID_fromFrame(with.data() + kEnvelopeHeaderSize, with.size() - kEnvelopeHeaderSize), id);
  EXPECT_EQ(ZSTD_getDictID_fromFrame(without.data() + kEnvelopeHeaderSize, without.size() - kEnvelopeHeaderSize), 0u);
  for (const std::string& sealed : {with, without}) {
    auto out = OpenCheckPoint(sealed, kWhere);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, in);
  }
}

TEST(CheckPointCompression, ATrainedDictionaryCarriesItsID) {
  std::vector<std::string> samples;
  // Texts of 300 to 699 bytes, each ending in a different number, about 200 KB in all, give the
  // trainer enough to work on; the two one-byte samples below do not.
  for (int i = 0; i < 400; ++i) samples.push_back(Repetitive(300 + i) + std::to_string(i * 7919));
  auto dict = TrainDictionary(samples, 4096);
  ASSERT_TRUE(dict.ok()) << dict.error().message();
  EXPECT_LE(dict->size(), 4096u);
  EXPECT_NE(DictionaryID(*dict), 0u);
  EXPECT_FALSE(TrainDictionary({"a", "b"}, 4096).ok());
}

}  // namespace
}  // namespace ravo::store
