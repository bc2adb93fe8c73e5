// Checkpoint bytes must decode in a process that made the same registrations
// but has not used the composite types inside them yet. The parent test
// encodes values in both encodings and runs this test program again, with
// only the decoding test selected, on those bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/testing/child_process.h"

namespace ravo::serialization {
namespace {

struct Leaf {
  int N = 0;
  std::vector<std::vector<std::string>> Grid;
};
RAVO_DESCRIBE(Leaf, RAVO_FIELD(N), RAVO_FIELD(Grid))

void RegisterLeaf() {
  static bool done = [] {
    if (Error e = GenericRegister<Leaf>("test_fresh_leaf")) FatalRegistration(e);
    return true;
  }();
  (void)done;
}

constexpr const char* kInputVar = "RAVO_FRESH_DECODE_DIR";

// The value both processes agree on. Built by the child only after it has
// decoded, so that decoding meets the composite types first.
std::map<std::string, Any> Expected() {
  return {
      {"ints", Any(std::map<int, std::string>{{1, "a"}, {-2, "b"}})},
      {"lists", Any(std::map<std::string, std::vector<int64_t>>{{"x", {1, -2, 3}}, {"y", {}}})},
      {"grid", Any(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}})},
      {"keyed", Any(std::map<int64_t, std::shared_ptr<Leaf>>{{7, std::make_shared<Leaf>(Leaf{3, {{"x"}}})}})},
      {"leaf", Any(Leaf{5, {{}, {"y", "z"}}})},
  };
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs only in the child.
TEST(FreshProcessChild, DecodesWhatAnotherProcessWrote) {
  const char* dir = std::getenv(kInputVar);
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of FreshProcess.DecodesInAChildProcess";
  RegisterLeaf();
  Any fromText, fromBinary;
  Error e = InternalSerializer().Unmarshal(ReadFile(std::filesystem::path(dir) / "text"), &fromText);
  ASSERT_FALSE(e) << e.message();
  e = UnmarshalBinary(ReadFile(std::filesystem::path(dir) / "binary"), &fromBinary);
  ASSERT_FALSE(e) << e.message();
  const Any want(Expected());
  EXPECT_TRUE(DeepEqual(fromText, want)) << fromText.String();
  EXPECT_TRUE(DeepEqual(fromBinary, want)) << fromBinary.String();
  const auto* m = fromBinary.As<std::map<std::string, Any>>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE((m->at("ints").Is<std::map<int, std::string>>()));
}

TEST(FreshProcess, DecodesInAChildProcess) {
  if (std::getenv(kInputVar) != nullptr) GTEST_SKIP();
  RegisterLeaf();
  const Any v(Expected());
  auto text = InternalSerializer().Marshal(v);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto binary = MarshalBinary(v);
  ASSERT_TRUE(binary.ok()) << binary.error().message();

  auto dir = std::filesystem::temp_directory_path() / ("ravo_fresh_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "text", std::ios::binary) << *text;
  std::ofstream(dir / "binary", std::ios::binary) << *binary;
  auto run = testing::RunChild(std::filesystem::read_symlink("/proc/self/exe").string(),
                               {.args = {"--gtest_filter=FreshProcessChild.*"},
                                .env = {std::string(kInputVar) + "=" + dir.string()}});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, 0) << run.failure << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// A composite that no code of the program names is made at run time: it
// decodes, compares, prints and encodes again like a compiled one.
TEST(FreshProcess, CompositeNoCodeNamesIsMadeAtRunTime) {
  const std::string text =
      R"({"Type":{"MapKeyType":{"SimpleType":"_ravo_int16"},)"
      R"("MapValueType":{"PointerNum":1,"SliceValueType":{"SimpleType":"_ravo_uint16"}}},)"
      R"("MapValues":{"-3":{"SliceValues":[{"JSONValue":1},null]},"12":null}})";
  InternalSerializer s;
  Any a, b;
  Error e = s.Unmarshal(text, &a);
  ASSERT_FALSE(e) << e.message();
  ASSERT_FALSE(s.Unmarshal(text, &b));
  ASSERT_NE(a.type(), nullptr);
  EXPECT_EQ(a.type()->String(), "map[int16]*[]uint16");
  EXPECT_EQ(a.type(), b.type());
  EXPECT_TRUE(DeepEqual(a, b));
  EXPECT_EQ(a.View().MapLen(), 2u);

  auto again = s.Marshal(a);
  ASSERT_TRUE(again.ok()) << again.error().message();
  Any c;
  ASSERT_FALSE(s.Unmarshal(*again, &c));
  EXPECT_TRUE(DeepEqual(a, c));
  auto bin = MarshalBinary(a);
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  Any d;
  ASSERT_FALSE(UnmarshalBinary(*bin, &d));
  EXPECT_TRUE(DeepEqual(a, d));

  // Copies do not share the map (references inside it alias, as they do
  // in compiled maps).
  Any copy = a;
  ASSERT_TRUE(copy.Edit().MapEmplace(Any(int16_t{5})).valid());
  EXPECT_EQ(a.View().MapLen(), 2u);
  EXPECT_EQ(copy.View().MapLen(), 3u);
  EXPECT_FALSE(DeepEqual(a, copy));
}

}  // namespace
}  // namespace ravo::serialization
