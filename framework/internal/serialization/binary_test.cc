#include "ravo/framework/internal/serialization/binary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/framework/internal/serialization/registry.h"

namespace ravo::serialization {
namespace {

struct Cell {
  int8_t Small = 0;
  uint64_t Big = 0;
  double Real = 0;
  std::complex<float> Wave;
  std::string Text;
  std::vector<std::shared_ptr<Cell>> Children;
  std::map<int64_t, std::string> ByNumber;
  std::array<int, 3> Triple{};
  std::optional<bool> Flag;
  Any Loose;
};
RAVO_DESCRIBE(Cell, RAVO_FIELD(Small), RAVO_FIELD(Big), RAVO_FIELD(Real), RAVO_FIELD(Wave), RAVO_FIELD(Text),
              RAVO_FIELD(Children), RAVO_FIELD(ByNumber), RAVO_FIELD(Triple), RAVO_FIELD(Flag), RAVO_FIELD(Loose))

// A value with state that is not a field: it travels through its stand-in.
class Counter {
 public:
  Counter() = default;
  explicit Counter(int n) : n_(n) {}
  int n() const { return n_; }
  friend bool operator==(const Counter& a, const Counter& b) { return a.n_ == b.n_; }

 private:
  int n_ = 0;
};

// A value whose stand-in refers to an object it holds, which other
// references may share.
class Holder {
 public:
  Holder() = default;
  explicit Holder(std::shared_ptr<Cell> c) : c_(std::move(c)) {}
  const std::shared_ptr<Cell>& cell() const { return c_; }
  friend bool operator==(const Holder& a, const Holder& b) { return a.c_ == b.c_; }

 private:
  std::shared_ptr<Cell> c_;
};

// Two references, one of them through a stand-in.
struct HeldTwice {
  Holder Held;
  std::vector<std::shared_ptr<Cell>> Also;
};
RAVO_DESCRIBE(HeldTwice, RAVO_FIELD(Held), RAVO_FIELD(Also))

// A value whose stand-in is a fresh object every time it is made.
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(int n) : n_(n) {}
  int n() const { return n_; }
  friend bool operator==(const Boxed& a, const Boxed& b) { return a.n_ == b.n_; }

 private:
  int n_ = 0;
};

}  // namespace
}  // namespace ravo::serialization

namespace ravo {
template <>
struct RecordForm<serialization::Boxed> {
  using Form = std::shared_ptr<serialization::Cell>;
  static Error To(const serialization::Boxed& b, Form* out) {
    *out = std::make_shared<serialization::Cell>();
    (*out)->Big = static_cast<uint64_t>(b.n());
    return nullptr;
  }
  static Error From(Form&& in, serialization::Boxed* b) {
    *b = serialization::Boxed(in ? static_cast<int>(in->Big) : -1);
    return nullptr;
  }
};
template <>
struct RecordForm<serialization::Holder> {
  using Form = std::shared_ptr<serialization::Cell>;
  static Error To(const serialization::Holder& h, Form* out) {
    *out = h.cell();
    return nullptr;
  }
  static Error From(Form&& in, serialization::Holder* h) {
    *h = serialization::Holder(std::move(in));
    return nullptr;
  }
};
template <>
struct RecordForm<serialization::Counter> {
  using Form = int;
  static Error To(const serialization::Counter& c, int* out) {
    *out = c.n();
    return nullptr;
  }
  static Error From(int&& in, serialization::Counter* c) {
    *c = serialization::Counter(in);
    return nullptr;
  }
};
}  // namespace ravo

namespace ravo::serialization {
namespace {

void RegisterOnce() {
  static bool done = [] {
    for (Error e : {GenericRegister<Cell>("test_binary_cell"), GenericRegister<Counter>("test_binary_counter"),
                    GenericRegister<Boxed>("test_binary_boxed"), GenericRegister<HeldTwice>("test_binary_held_twice")}) {
      if (e) FatalRegistration(e);
    }
    return true;
  }();
  (void)done;
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }

  static Any RoundTrip(const Any& v) {
    auto bytes = MarshalBinary(v);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    if (!bytes.ok()) return Any();
    Any back;
    Error e = UnmarshalBinary(*bytes, &back);
    EXPECT_FALSE(e) << e.message();
    return back;
  }
};


TEST_F(BinaryTest, ValuesComeBackAsTheSameTypes) {
  auto child = std::make_shared<Cell>();
  child->Text = "child";
  child->Loose = Any(std::shared_ptr<Cell>());  // a typed null
  Cell full;
  full.Small = std::numeric_limits<int8_t>::min();
  full.Big = std::numeric_limits<uint64_t>::max();
  full.Real = -2.5e-300;
  full.Wave = {0.5f, -1.25f};
  full.Text = std::string("bytes \x00\xff\xc3\x28 and text caf\xc3\xa9", 26);
  full.Children = {child, nullptr, child};
  full.ByNumber = {{std::numeric_limits<int64_t>::min(), "min"}, {0, ""}, {7, "seven"}};
  full.Triple = {1, 0, -1};
  full.Flag = false;
  full.Loose = Any(std::map<std::string, Any>{{"n", Any(1)}, {"list", Any(std::vector<Any>{Any(true), Any()})}});

  const Any cases[] = {
      Any(),
      Any(0),
      Any(std::string()),
      Any(int64_t{-1}),
      Any(std::numeric_limits<double>::infinity()),
      Any(full),
      Any(std::make_shared<Cell>(full)),
      Any(std::shared_ptr<Cell>()),
      Any(std::vector<std::vector<std::string>>{{"a"}, {}, {"b", "c"}}),
      Any(std::map<int, std::shared_ptr<Cell>>{{1, child}}),
      Any(Counter(41)),
      Any(std::vector<Counter>{Counter(1), Counter(2)}),
      // Stand-ins made afresh, one after the other, are not taken for one
      // shared object even where they reuse an address.
      Any(std::vector<Boxed>{Boxed(1), Boxed(2), Boxed(3)}),
  };
  for (const Any& v : cases) {
    SCOPED_TRACE(v.type() ? v.type()->String() : "absent");
    Any back = RoundTrip(v);
    EXPECT_EQ(back.type(), v.type());
    EXPECT_TRUE(DeepEqual(back, v)) << back.String();
  }

  // Into a destination of the record's own type, and a reference to it.
  auto bytes = MarshalBinary(Any(full));
  ASSERT_TRUE(bytes.ok());
  Cell into;
  into.Text = "overwritten";
  ASSERT_FALSE(UnmarshalBinary(*bytes, &into));
  EXPECT_TRUE(DeepEqual(Any(into), Any(full)));
  std::shared_ptr<Cell> ref;
  ASSERT_FALSE(UnmarshalBinary(*bytes, &ref));
  ASSERT_NE(ref, nullptr);
  EXPECT_TRUE(DeepEqual(Any(*ref), Any(full)));
  int wrong = 0;
  EXPECT_EQ(UnmarshalBinary(*bytes, &wrong).message(),
            "failed to unmarshal: cannot assign serialization.Cell to int");
}

// What makes the records small: no field names, a type named once by the
// hash of its name, zero fields left out, bytes as bytes, a repeated long
// string written once.
TEST_F(BinaryTest, RecordsAreCompact) {
  std::vector<Any> many;
  for (int i = 0; i < 50; ++i) {
    Cell c;
    c.Small = static_cast<int8_t>(i);
    many.push_back(Any(c));
  }
  auto bytes = MarshalBinary(Any(many));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->find("Small"), std::string::npos);
  EXPECT_EQ(bytes->find("test_binary_cell"), std::string::npos);
  const uint32_t hash = NameHash("test_binary_cell");
  const std::string hashBytes(reinterpret_cast<const char*>(&hash), 4);
  const size_t first = bytes->find(hashBytes);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(bytes->find(hashBytes, first + 1), std::string::npos);
  // Per element: a type reference, two bytes of presence bits and the one
  // small number.
  EXPECT_LT(bytes->size(), 50u * 4 + 40);

  const std::string blob(3000, '\xa5');
  auto twice = MarshalBinary(Any(std::map<std::string, Any>{{"a", Any(blob)}, {"b", Any(blob)}}));
  ASSERT_TRUE(twice.ok());
  EXPECT_LT(twice->size(), blob.size() + 60);
  Any back;
  ASSERT_FALSE(UnmarshalBinary(*twice, &back));
  using AnyMap = std::map<std::string, Any>;
  EXPECT_EQ(back.As<AnyMap>()->at("b").Get<std::string>(), blob);
}

// An object two references share comes back shared; a nested record kept
// in several places (a graph checkpoint inside an agent checkpoint) is
// stored once; IDs travel as 16 bytes.
TEST_F(BinaryTest, SharedObjectsNestedRecordsAndIDs) {
  auto shared = std::make_shared<Cell>();
  shared->Text = "shared";
  Cell top;
  top.Children = {shared, shared, std::make_shared<Cell>(*shared)};
  Any back = RoundTrip(Any(top));
  const auto& kids = back.As<Cell>()->Children;
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0], kids[1]);
  EXPECT_NE(kids[0], kids[2]);
  EXPECT_TRUE(DeepEqual(Any(*kids[2]), Any(*shared)));

  // A cycle has no form, and bytes cannot make one: a reference may only
  // share an object that has been read in full.
  auto loop = std::make_shared<Cell>();
  loop->Children = {loop};
  auto cyclic = MarshalBinary(Any(loop));
  ASSERT_FALSE(cyclic.ok());
  EXPECT_EQ(cyclic.error().message(), "cyclic reference in a value of type *serialization.Cell");
  loop->Children.clear();
  auto leaf = std::make_shared<Cell>();
  leaf->Text = "needle-text";
  auto parent = std::make_shared<Cell>();
  parent->Children = {leaf, leaf};
  auto twice = MarshalBinary(Any(parent));
  ASSERT_TRUE(twice.ok());
  const size_t again = twice->find("needle-text") + std::string("needle-text").size();
  ASSERT_EQ((*twice)[again], '\x03');  // the second child: object 1 again
  std::string toParent = *twice;
  toParent[again] = '\x02';  // object 0: the parent, not read in full yet
  std::shared_ptr<Cell> got;
  EXPECT_NE(UnmarshalBinary(toParent, &got).message().find("invalid shared reference"), std::string::npos);

  // A nested record kept in three places is stored once; an ID takes 16
  // bytes.
  Cell inner;
  inner.Text = "a text that the outer record holds as well";
  auto nested = MarshalBinary(Any(inner));
  ASSERT_TRUE(nested.ok());
  const std::string id = "c1d2e3f4-0000-4abc-8def-0123456789ab";
  Cell outer;
  outer.ByNumber = {{1, *nested}, {2, *nested}, {3, id}};
  outer.Loose = Any(*nested);
  auto bytes = MarshalBinary(Any(outer));
  ASSERT_TRUE(bytes.ok());
  EXPECT_LT(bytes->size(), nested->size() + 80);  // three copies would take over 220
  Cell read;
  ASSERT_FALSE(UnmarshalBinary(*bytes, &read));
  EXPECT_TRUE(DeepEqual(Any(read), Any(outer)));
  // Upper-case or malformed IDs are ordinary text and come back as written.
  for (const char* text : {"C1D2E3F4-0000-4ABC-8DEF-0123456789AB", "c1d2e3f4-0000-4abc-8def-0123456789a", "c1d2e3f4x0000-4abc-8def-0123456789ab"}) {
    EXPECT_EQ(RoundTrip(Any(std::string(text))).Get<std::string>(), text);
  }
}

// Every position of an ID holds every digit, and a byte next to the ranges
// of the digits (or a dash, or a byte above 0x7f) at any position makes the
// text ordinary text: either way it comes back as written, and only a
// canonical ID takes the short form.
TEST_F(BinaryTest, OnlyCanonicalIDsTakeTheShortForm) {
  const std::string digits = "0123456789abcdef";
  auto sizeOf = [](const std::string& text) {
    auto bytes = MarshalBinary(Any(text));
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes->size() : 0;
  };
  const std::string canonical = "01234567-89ab-cdef-0123-456789abcdef";
  const size_t shortForm = sizeOf(canonical);
  const size_t textForm = sizeOf(std::string(36, 'x'));
  ASSERT_LT(shortForm, textForm);
  for (size_t shift = 0; shift < digits.size(); ++shift) {
    std::string id = canonical;
    for (size_t i = 0, k = shift; i < id.size(); ++i) {
      if (id[i] != '-') id[i] = digits[k++ % digits.size()];
    }
    EXPECT_EQ(RoundTrip(Any(id)).Get<std::string>(), id);
    EXPECT_EQ(sizeOf(id), shortForm) << id;
  }
  const std::vector<char> near = {'/', ':', '`', 'g', 'A', 'F', '-', '\0', ' ', '\x7f', '\x80', '\xb0', '\xe1', '\xff'};
  for (size_t at = 0; at < canonical.size(); ++at) {
    for (char c : near) {
      std::string text = canonical;
      if (text[at] == c) continue;
      text[at] = c;
      EXPECT_EQ(RoundTrip(Any(text)).Get<std::string>(), text) << at << " " << static_cast<int>(c);
      EXPECT_EQ(sizeOf(text), textForm) << at << " " << static_cast<int>(c);
    }
  }
}

TEST_F(BinaryTest, OtherFormatsAndVersionsAreNamed) {
  auto good = MarshalBinary(Any(1));
  ASSERT_TRUE(good.ok());
  std::string newer = *good, older = *good;
  newer[3] = static_cast<char>(kBinaryVersion + 1);
  older[3] = static_cast<char>(kBinaryVersion - 1);
  const std::vector<uint8_t> cbor = nlohmann::json::to_cbor(nlohmann::json::parse(R"({"Type":{"SimpleType":"_ravo_int"}})"));
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::string unknown = "failed to unmarshal: not a binary checkpoint record (unknown format)";
  const Case cases[] = {
      {"", unknown},
      {"RV", unknown},
      {std::string(cbor.begin(), cbor.end()), unknown},
      {std::string("RVB\0", 4), unknown},
      {newer, "failed to unmarshal: binary checkpoint record of version 3 is newer than this build reads (up to 2)"},
      {older, "failed to unmarshal: binary checkpoint record of version 1 is older than this build reads (version 2 only)"},
  };
  for (const auto& c : cases) {
    Any dst;
    EXPECT_EQ(UnmarshalBinary(c.bytes, &dst).message(), c.message);
  }
}

// A nested record (a graph checkpoint inside an agent checkpoint) holds
// texts and IDs that the outer record has written before it: it refers to
// them instead of holding them again, and comes back byte for byte.
TEST_F(BinaryTest, NestedRecordsReferToTheOuterStrings) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "sentence " + std::to_string(i) + " of a conversation the agent keeps twice. ";
  const std::string id = "c1d2e3f4-0000-4abc-8def-0123456789ab";
  Cell inner;
  inner.Text = text;
  inner.ByNumber = {{1, id}, {2, "short"}};
  auto nested = MarshalBinary(Any(inner));
  ASSERT_TRUE(nested.ok());
  Cell outer;
  outer.Text = text;
  outer.ByNumber = {{1, id}, {2, *nested}, {3, *nested}};
  auto bytes = MarshalBinary(Any(outer));
  ASSERT_TRUE(bytes.ok());
  // The text and the ID once, the rest of the nested record once.
  EXPECT_LT(bytes->size(), text.size() + 16 + (nested->size() - text.size() - 16) + 48);
  Cell read;
  Error e = UnmarshalBinary(*bytes, &read);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(read.ByNumber[2], *nested);
  EXPECT_TRUE(DeepEqual(Any(read), Any(outer)));
  Cell again;
  ASSERT_FALSE(UnmarshalBinary(read.ByNumber[3], &again));
  EXPECT_TRUE(DeepEqual(Any(again), Any(inner)));
}

// Stored checkpoints outlive the build that wrote them: a record that uses
// every part of the format (types by hash, lists, maps, references shared
// and not, optionals, stand-ins, repeated strings, IDs, a nested record made
// of pieces) is written to exactly these bytes, and these bytes read back to
// the value.
TEST_F(BinaryTest, TheBytesOfARecordStayTheSame) {
  const std::string id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const std::string text = "a sentence long enough to be found again inside the nested record";
  Cell inner;
  inner.Text = text;
  inner.ByNumber = {{1, id}, {2, "tiny"}, {3, "tiny"}};
  inner.Loose = Any(std::vector<Any>{Any(id), Any(int64_t{-3}), Any(Counter(9))});
  auto nested = MarshalBinary(Any(inner));
  ASSERT_TRUE(nested.ok());
  auto leaf = std::make_shared<Cell>();
  leaf->Text = "leaf";
  leaf->Flag = true;
  Cell top;
  top.Small = -7;
  top.Big = 300;
  top.Real = 0.5;
  top.Wave = {1.5f, -2};
  top.Text = text;
  top.Children = {leaf, nullptr, leaf, std::make_shared<Cell>(*leaf)};
  top.ByNumber = {{-1, id}, {5, *nested}, {9, "tiny"}};
  top.Triple = {0, 2, 0};
  top.Loose = Any(std::map<std::string, Any>{{"ids", Any(std::vector<std::string>{id, id})},
                                              {"boxed", Any(Boxed(4))},
                                              {"none", Any(std::shared_ptr<Cell>())}});
  auto bytes = MarshalBinary(Any(top));
  ASSERT_TRUE(bytes.ok());
  static const char kWant[] =
      "525642020105a4f50691c012f94cff020dac02000000000000e03f0000c03f000000c08402612073656e74656e636520"
      "6c6f6e6720656e6f75676820746f20626520666f756e6420616761696e20696e7369646520746865206e657374656420"
      "7265636f726404011001106c656166010100020110010301010301020f1e2d3c4b5a49688776a5b4c3d2e1f00a060524"
      "525642020105a4f50691c012f94c5002840201060302020b6c041074696e7906050203030531aa16411f5d0c05030405"
      "f4e8bea4dd6c0c0f030505c0e2af36d3560c010506052c0850c9181774e712121074696e790300040002040305f4e8be"
      "a4dd6c0c0f040531aa16411f5d0c050314626f78656405056814107c62a9b665010200040c696473060303020505106e"
      "6f6e6507020100";
  std::string hex;
  for (unsigned char c : *bytes) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(hex, kWant);
  std::string want;
  for (size_t i = 0; i + 1 < sizeof kWant; i += 2) {
    want += static_cast<char>(std::stoi(std::string(kWant + i, 2), nullptr, 16));
  }
  Cell back;
  Error e = UnmarshalBinary(want, &back);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(DeepEqual(Any(back), Any(top)));
  EXPECT_EQ(back.Children[0], back.Children[2]);
  EXPECT_NE(back.Children[0], back.Children[3]);
}

// The body of a record that holds the zero value of T, less its last byte:
// the type definitions, ready for a value of the test's making.
template <typename T>
std::string TypePrefix() {
  auto b = MarshalBinary(Any(T{}));
  EXPECT_TRUE(b.ok());
  return b.ok() ? b->substr(4, b->size() - 5) : std::string();
}

// Hostile bytes give an error, never a crash, a hang or an allocation out of
// proportion to the input.
// A writer puts the keys of a map in order, once each; bytes from elsewhere
// may hold them out of order or more than once. The map then holds each key
// once, with the last value read for it decoded afresh, and nothing of what
// the destination held before.
TEST_F(BinaryTest, MapKeysOutOfOrderOrRepeated) {
  using Cells = std::map<std::string, Cell>;
  Cell first, second, third;
  first.Text = "first text";
  first.Small = 1;
  second.Big = 2;
  third.Real = 3;
  auto bytes = MarshalBinary(Any(Cells{{"key-a", first}, {"key-b", second}, {"key-c", third}}));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  struct Case {
    std::string keys[3];  // in place of key-a, key-b, key-c
    Cells want;
  };
  const Case cases[] = {
      {{"key-a", "key-b", "key-c"}, {{"key-a", first}, {"key-b", second}, {"key-c", third}}},
      {{"key-c", "key-b", "key-a"}, {{"key-c", first}, {"key-b", second}, {"key-a", third}}},
      {{"key-a", "key-c", "key-b"}, {{"key-a", first}, {"key-c", second}, {"key-b", third}}},
      {{"key-a", "key-a", "key-b"}, {{"key-a", second}, {"key-b", third}}},
      {{"key-b", "key-a", "key-b"}, {{"key-a", second}, {"key-b", third}}},
  };
  for (const Case& c : cases) {
    std::string edited = *bytes;
    const char* written[3] = {"key-a", "key-b", "key-c"};
    for (int i = 0; i < 3; ++i) {
      const size_t at = bytes->find(written[i]);
      ASSERT_NE(at, std::string::npos);
      edited.replace(at, 5, c.keys[i]);
    }
    Cell stale;
    stale.Text = "stale";
    Cells out{{"key-0", stale}, {"key-b", stale}};
    Error e = UnmarshalBinary(edited, &out);
    ASSERT_FALSE(e) << e.message();
    EXPECT_TRUE(DeepEqual(Any(out), Any(c.want))) << c.keys[0] << " " << c.keys[1] << " " << c.keys[2];
  }
}

// An object is shared again from where it was first read, also when that
// place is gone by then: a stand-in read into a temporary, or a map entry
// read again (bytes from elsewhere).
TEST_F(BinaryTest, SharedAfterTheirFirstPlaceIsGone) {
  auto cell = std::make_shared<Cell>();
  cell->Text = "held in two places";
  HeldTwice held{Holder(cell), {cell, cell}};
  auto bytes = MarshalBinary(Any(held));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  HeldTwice back;
  ASSERT_FALSE(UnmarshalBinary(*bytes, &back));
  ASSERT_NE(back.Held.cell(), nullptr);
  EXPECT_EQ(back.Held.cell()->Text, cell->Text);
  ASSERT_EQ(back.Also.size(), 2u);
  EXPECT_EQ(back.Also[0], back.Held.cell());
  EXPECT_EQ(back.Also[1], back.Held.cell());

  // The second entry takes the first one's key: the object it shares is the
  // one the overwritten entry held, and so is the third one's.
  using Refs = std::map<std::string, std::shared_ptr<Cell>>;
  auto mapped = MarshalBinary(Any(Refs{{"key-a", cell}, {"key-b", cell}, {"key-c", cell}}));
  ASSERT_TRUE(mapped.ok());
  std::string edited = *mapped;
  const size_t at = edited.find("key-b");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 5, "key-a");
  Refs got;
  Error e = UnmarshalBinary(edited, &got);
  ASSERT_FALSE(e) << e.message();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got["key-a"], nullptr);
  EXPECT_EQ(got["key-a"]->Text, cell->Text);
  EXPECT_EQ(got["key-c"], got["key-a"]);
}

TEST_F(BinaryTest, BadBytesAreErrors) {
  Cell c;
  c.Text = "some text that is long enough to be remembered";
  c.Children = {std::make_shared<Cell>()};
  c.ByNumber = {{1, "x"}, {2, "c1d2e3f4-0000-4abc-8def-0123456789ab"}};
  c.Loose = Any(std::vector<Any>{Any(c.Text), Any(c.Text)});
  auto nested = MarshalBinary(Any(c));
  ASSERT_TRUE(nested.ok());
  c.ByNumber[3] = *nested;  // a nested record made of pieces
  auto good = MarshalBinary(Any(c));
  ASSERT_TRUE(good.ok());
  ASSERT_LT(good->size(), 2 * nested->size());

  // Every truncation, and every single-byte change, of a good record.
  for (size_t n = 0; n < good->size(); ++n) {
    Any dst;
    EXPECT_TRUE(UnmarshalBinary(good->substr(0, n), &dst)) << n;
  }
  for (size_t i = 4; i < good->size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = *good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      Any dst;
      (void)UnmarshalBinary(bad, &dst);
    }
  }

  std::string header("RVB", 3);
  header += static_cast<char>(kBinaryVersion);
  auto fails = [&](const std::string& body, const std::string& want) {
    Any dst;
    Error e = UnmarshalBinary(header + body, &dst);
    ASSERT_TRUE(e) << want;
    EXPECT_NE(e.message().find(want), std::string::npos) << e.message();
  };
  const std::string anyList = TypePrefix<std::vector<Any>>();
  const std::string textList = TypePrefix<std::vector<std::string>>();
  // A list of any type that claims 2^62 elements.
  fails(anyList + std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x40", 9), "length beyond the data");
  fails(std::string("\x01\x01\x04nope", 7), "unknown type: nope");
  fails(std::string("\x01\x05\x01\x02\x03\x04", 6), "unknown type: the name with hash 0x04030201");
  fails(std::string("\x05", 1), "unknown type reference");
  fails(std::string("\x01\x09", 2), "unknown type definition");
  fails(TypePrefix<int>() + std::string("\x02\x00", 2), "trailing bytes");
  fails(TypePrefix<int64_t>() + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), "number too large");
  fails(TypePrefix<int8_t>() + std::string("\x80\x02", 2), "number out of range");
  // Strings made of pieces: of strings not read yet, of an ID that is none,
  // and of strings that double at every step.
  fails(TypePrefix<std::string>() + std::string("\x06\x01\x05", 3), "unknown string reference");
  fails(textList + std::string("\x02\x10" "abcd" "\x06\x01\x03", 9), "reference to an ID that is not one");
  std::string doubling = textList + std::string("\x28\xf0\x01") + std::string(60, 'x');
  for (int i = 0; i < 39; ++i) {
    doubling += std::string("\x06\x02", 2);
    for (int k = 0; k < 2; ++k) doubling += static_cast<char>(i << 2 | 1);
  }
  fails(doubling, "exceed the record's bound");
  // A changed record shape: the fingerprint after the type's name differs.
  std::string shape = *good;
  const uint32_t hash = NameHash("test_binary_cell");
  const size_t at = shape.find(std::string(reinterpret_cast<const char*>(&hash), 4)) + 4;
  shape[at] = static_cast<char>(shape[at] ^ 1);
  Any dst;
  EXPECT_NE(UnmarshalBinary(shape, &dst).message().find("the record's fields differ"), std::string::npos);

  // Nesting: of type definitions, and of values.
  std::string deepType;
  for (int i = 1; i <= 1000; ++i) deepType += std::string(1, static_cast<char>(0x80 | (i & 0x7f))) +
                                               std::string(1, static_cast<char>(i >> 7)) + "\x03";
  fails(deepType, "nested too deeply");
  Any nestedAny = Any(1);
  for (int i = 0; i < kMaxBinaryDepth + 10; ++i) nestedAny = Any(std::vector<Any>{nestedAny});
  auto deep = MarshalBinary(nestedAny);
  ASSERT_TRUE(deep.ok());
  EXPECT_NE(UnmarshalBinary(*deep, &dst).message().find("nested too deeply"), std::string::npos);
}

// A value that keeps its record as bytes of its own: coding it codes another
// record inside the one being coded, on the same thread.
struct Sealed {
  Cell inside;
};

}  // namespace
}  // namespace ravo::serialization

namespace ravo {
template <>
struct RecordForm<serialization::Sealed> {
  using Form = std::string;
  static Error To(const serialization::Sealed& s, std::string* out) {
    auto bytes = serialization::MarshalBinary(Any(s.inside));
    if (!bytes.ok()) return bytes.error();
    *out = std::move(*bytes);
    return nullptr;
  }
  static Error From(std::string&& in, serialization::Sealed* s) {
    return serialization::UnmarshalBinary(in, &s->inside);
  }
};
}  // namespace ravo

namespace ravo::serialization {
namespace {

void RegisterSealedOnce() {
  static bool done = [] {
    if (Error e = GenericRegister<Sealed>("test_binary_sealed")) FatalRegistration(e);
    return true;
  }();
  (void)done;
}

// A record whose texts, shared objects and nested record are all its own,
// so that tables mixed up between two coders show in the bytes.
Cell RecordOf(int who) {
  const std::string mine = "record " + std::to_string(who) + " says this twice, long enough to be remembered";
  auto shared = std::make_shared<Cell>();
  shared->Text = mine;
  shared->Big = static_cast<uint64_t>(who);
  Cell c;
  c.Text = mine;
  c.Children = {shared, shared};
  c.ByNumber = {{who, mine}, {-who, "other " + mine}};
  Sealed inner;
  inner.inside.Text = "inner " + mine;
  inner.inside.ByNumber = {{1, mine}};
  inner.inside.Children = {shared};
  c.Loose = Any(std::vector<Any>{Any(inner), Any(mine)});
  return c;
}

// Coding tables are lent out while a record is coded and taken back after:
// a record coded inside another one on the same thread, and many threads
// coding at once, each get tables no other coder holds, and tables given
// back after a bad record serve the next one.
TEST_F(BinaryTest, CodersNeverShareTables) {
  RegisterSealedOnce();
  auto expectSame = [](const Cell& got, const Cell& want) {
    ASSERT_EQ(got.Children.size(), 2u);
    EXPECT_EQ(got.Children[0], got.Children[1]);  // still one shared object
    const auto* list = got.Loose.As<std::vector<Any>>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    const auto* inner = (*list)[0].As<Sealed>();
    ASSERT_NE(inner, nullptr);
    const auto* wantInner = want.Loose.As<std::vector<Any>>()->front().As<Sealed>();
    EXPECT_TRUE(DeepEqual(Any(inner->inside), Any(wantInner->inside)));
    Cell plain = got, plainWant = want;
    plain.Loose = plainWant.Loose = Any();
    EXPECT_TRUE(DeepEqual(Any(plain), Any(plainWant)));
  };

  // Nested on one thread: the inner record is coded while the outer one
  // holds its tables, and both come back whole.
  const Cell one = RecordOf(1);
  auto bytes = MarshalBinary(Any(one));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  Cell back;
  Error e = UnmarshalBinary(*bytes, &back);
  ASSERT_FALSE(e) << e.message();
  expectSame(back, one);

  // A record that fails half way gives its tables back cleared.
  std::string bad = *bytes;
  bad.resize(bad.size() / 2);
  Cell broken;
  EXPECT_TRUE(UnmarshalBinary(bad, &broken));
  Cell again;
  ASSERT_FALSE(UnmarshalBinary(*bytes, &again));
  expectSame(again, one);

  // Many threads at once, more than the pool keeps: every record is coded to
  // the bytes it has when coded alone, and read back as itself.
  constexpr int kThreads = 24;
  constexpr int kRounds = 200;
  std::vector<std::string> alone(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    auto b = MarshalBinary(Any(RecordOf(t + 2)));
    ASSERT_TRUE(b.ok());
    alone[t] = *b;
  }
  std::atomic<int> wrongBytes{0}, wrongValues{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Cell mine = RecordOf(t + 2);
      for (int i = 0; i < kRounds; ++i) {
        auto b = MarshalBinary(Any(mine));
        if (!b.ok() || *b != alone[t]) {
          wrongBytes.fetch_add(1);
          continue;
        }
        Cell read;
        if (UnmarshalBinary(*b, &read) || read.Text != mine.Text || read.Children.size() != 2 ||
            read.Children[0] != read.Children[1] || read.Children[0]->Big != mine.Children[0]->Big) {
          wrongValues.fetch_add(1);
          continue;
        }
        const auto* list = read.Loose.As<std::vector<Any>>();
        const Sealed* inner = list && list->size() == 2 ? (*list)[0].As<Sealed>() : nullptr;
        if (!inner || inner->inside.Text != "inner " + mine.Text || inner->inside.ByNumber.at(1) != mine.Text)
          wrongValues.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongBytes.load(), 0);
  EXPECT_EQ(wrongValues.load(), 0);
}

}  // namespace
}  // namespace ravo::serialization
