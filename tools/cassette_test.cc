/*
 * Checks the cassette helpers without a server: bodies are parsed, stripped of ignored fields and
 * compared, secrets are scrubbed from a parsed document, and cassette text is written and parsed
 * back. What a user would read, such as the path of a difference or the wording of a parse error,
 * is checked as literal text. The tests share no state, and the one that writes to disk works in a
 * TempDir of its own.
 */
#include "ravo/tools/cassette.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ravo/testing/temp_dir.h"

namespace ravo::tools::cassette {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// One row of the comparison table. path and shown are empty together. shown joins both rendered
// values with a bar, so [1,2] against [1] expects the path m[1] and the text 2|(absent).
struct CompareCase {
  const char* name;
  const char* recorded;
  const char* received;
  std::vector<std::string> ignore;
  std::string path;   // "" when the two are equal
  std::string shown;  // "recorded|received" of the first difference
};

TEST(CassetteCompare, CanonicalFormAndFirstDifference) {
  const CompareCase cases[] = {
      {"key order, whitespace and number spelling",
       R"({"a":1,"b":[2.5,{"c":true}],"n":100})",
       "{ \"n\" : 1e2, \"b\" : [ 2.50, { \"c\" : true } ],\n \"a\" : 1.0 }",
       {},
       "",
       ""},
      {"nested text",
       R"({"messages":[{"role":"user","content":"Beijing"}]})",
       R"({"messages":[{"role":"user","content":"Paris"}]})",
       {},
       "messages[0].content",
       R"("Beijing"|"Paris")"},
      {"extra field",
       R"({"model":"m"})",
       R"({"model":"m","temperature":0.5})",
       {},
       "temperature",
       "(absent)|0.5"},
      {"missing element", R"({"m":[1,2]})", R"({"m":[1]})", {}, "m[1]", "2|(absent)"},
      {"type change", R"({"m":"1"})", R"({"m":1})", {}, "m", R"("1"|1)"},
      {"sorted keys decide which comes first", R"({"b":1,"a":1})", R"({"b":2,"a":2})", {}, "a", "1|2"},
      {"ignored fields",
       R"({"model":"m","user":"u1","messages":[{"name":"x","content":"c"}]})",
       R"({"model":"m","user":"u2","messages":[{"name":"y","content":"c"}]})",
       {"user", "messages[*].name"},
       "",
       ""},
      {"an ignored index leaves the others", R"({"m":[1,2,3]})", R"({"m":[9,2,4]})", {"m[0]"}, "m[1]", "3|4"},
      {"texts that are not JSON", "abc", "abd", {}, "(the whole body)", R"("abc"|"abd")"},
      {"large integers are not rounded",
       R"({"seed":9007199254740993})",
       R"({"seed":9007199254740992})",
       {},
       "seed",
       "9007199254740993|9007199254740992"},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pattern> patterns;
    for (const std::string& p : c.ignore) {
      auto pat = ParsePattern(p);
      // An assertion that ends the test, because a pattern that failed to parse has no value for
      // the next line to take.
      ASSERT_TRUE(pat.ok()) << pat.error().message();
      patterns.push_back(*pat);
    }
    json a = ParseBody(c.recorded), b = ParseBody(c.received);
    // Compare is given no patterns, so ignored fields leave both sides first, and reported indexes
    // count what is left. Without m[0], [1,2,3] against [9,2,4] becomes [2,3] against [2,4], and
    // the difference shows at m[1].
    RemoveIgnored(a, patterns);
    RemoveIgnored(b, patterns);
    Difference d = Compare(a, b);
    EXPECT_EQ(d.count == 0, c.path.empty());
    EXPECT_EQ(d.path, c.path);
    if (!c.path.empty()) {
      EXPECT_EQ(d.recorded + "|" + d.received, c.shown);
    }
  }
}

TEST(CassetteCompare, MoreDifferencesCountMore) {
  json base = json::parse(R"({"a":1,"b":{"c":2,"d":3}})");
  // One changed leaf (d) against three (a, c and d). Only the order of the two counts is checked,
  // so their exact values may change.
  EXPECT_LT(Compare(base, json::parse(R"({"a":1,"b":{"c":2,"d":4}})")).count,
            Compare(base, json::parse(R"({"a":2,"b":{"c":5,"d":4}})")).count);
}

TEST(CassettePattern, Malformed) {
  // Covers empty steps, an open bracket, an index that is neither a number nor a star, a stray
  // closing bracket, and a name that follows an index without a dot.
  for (const char* p : {"", "a.", ".a", "a..b", "a[", "a[x]", "a[]", "a]b", "a[1]b"}) {
    EXPECT_FALSE(ParsePattern(p).ok()) << p;
  }
}

TEST(CassetteScrub, EveryTextAndKey) {
  // The secret stands inside a sentence, twice in a row, and as a key. The number shows that a
  // list of mixed values is walked without trouble.
  json doc = json::parse(R"({"error":{"message":"Incorrect API key provided: sk-live-1234."},
      "list":["sk-live-1234sk-live-1234", 3], "sk-live-1234": "k", "short": "abc"})");
  Scrub(doc, {"sk-live-1234", "abc"});
  // Searching the serialized text covers keys and values at every depth at once.
  const std::string text = doc.dump();
  EXPECT_EQ(text.find("sk-live-1234"), std::string::npos) << text;
  EXPECT_EQ(doc["error"]["message"], "Incorrect API key provided: [redacted].");
  EXPECT_EQ(doc["list"][0], "[redacted][redacted]");
  // If the key had not been renamed, operator[] would insert a null here and the comparison would
  // fail.
  EXPECT_EQ(doc["[redacted]"], "k");
  // A secret of a few bytes would wipe out ordinary text; it stays.
  EXPECT_EQ(doc["short"], "abc");
}

TEST(CassetteFile, WriteReplacesWholeAndLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.File("c.json");
  // An Error is true when something went wrong, so ASSERT_FALSE means that the write succeeded.
  // The second write has to replace an existing file.
  ASSERT_FALSE(WriteFileAtomically(path, "old"));
  ASSERT_FALSE(WriteFileAtomically(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A target that cannot be replaced (a folder) leaves it as it was and no
  // temporary file.
  fs::create_directory(dir.File("taken"));
  Error e = WriteFileAtomically(dir.File("taken"), "x");
  EXPECT_TRUE(e);
  EXPECT_TRUE(fs::is_directory(dir.File("taken")));
  size_t files = 0;
  // The folder is not a regular file, so c.json alone is counted. A leftover temporary file would
  // make it two.
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  // A folder that does not exist is named.
  EXPECT_NE(CheckWritable(dir.File("no/such/c.json")).message().find("no/such/c.json"), std::string::npos);
}

TEST(CassetteFile, BytesThatAreNotUTF8DoNotBreakTheFileOrTheComparison) {
  // Bodies that are not JSON are kept as texts, whatever their bytes.
  json turns = json::array({{{"request", ParseBody("plain \xff")}, {"status", 502}, {"body", "cut \xc3"}}});
  // A default dump() in nlohmann::json throws on text that is not UTF-8, so Serialize has to deal
  // with such bytes itself.
  auto back = Parse(Serialize("/v1", turns), "c.json");
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The byte c3 opens a two-byte sequence that never completes. It comes back as U+FFFD, which is
  // ef bf bd in UTF-8.
  EXPECT_EQ(back->turns[0]["body"], "cut \xef\xbf\xbd");
  Difference d = Compare(ParseBody("plain"), ParseBody("plain \xff" + std::string(100, 'x')));
  EXPECT_EQ(d.path, "(the whole body)");
  EXPECT_NO_THROW((void)json(d.received).dump());  // valid UTF-8 again
}

TEST(CassetteParse, ErrorsNameTheFileAndTheTurn) {
  // A complete turn to put before a broken one, so that the number in the message has to be
  // counted and is not simply 1.
  const std::string good = R"({"kind":"chat","request":{"model":"m"},"response":{"choices":[]}})";
  struct Case {
    std::string text;
    // A part of the message, not all of it. Text cut inside the second turn is reported as turn 2,
    // while text cut after a complete turn names the file alone.
    std::string want;
  } cases[] = {
      {R"({"turns":[)" + good + R"(,{"kind":"chat","request":{"model")", "c.json: turn 2: not valid JSON"},
      {R"({"turns":[)" + good + "]", "c.json: not valid JSON"},
      {"[]", "c.json: a cassette must be a JSON object"},
      {R"({"turn":[]})", "c.json: unknown field \"turn\""},
      {R"({"ignore":["a..b"],"turns":[]})", "c.json: field pattern \"a..b\""},
      {R"({"turns":[)" + good + R"(,{"request":{},"respnse":{}}]})",
       "c.json: turn 2: unknown field \"respnse\""},
      {R"({"turns":[{"response":{}}]})", "c.json: turn 1: \"request\" is missing"},
      {R"({"turns":[{"request":{}}]})", "c.json: turn 1: the answer is missing"},
      {R"({"turns":[{"request":{},"response":{},"body":"x"}]})",
       "turn 1: \"response\" and \"body\" cannot both"},
      {R"({"turns":[{"kind":"chats","request":{},"response":{}}]})", "turn 1: \"kind\" must be one of"},
      {R"({"turns":[{"request":{},"status":"200","response":{}}]})",
       "turn 1: \"status\" must be an HTTP status"},
      {R"({"turns":[{"request":{},"chunks":[{}, {}],"chunk_delays_ms":[1]}]})",
       "turn 1: \"chunk_delays_ms\" must be a list of 2 numbers"},
      {R"({"turns":[{"request":{},"chunks":[{}],"chunk_delays_ms":[-1]}]})",
       "turn 1: \"chunk_delays_ms\" must hold whole milliseconds"},
      {R"({"turns":[{"request":{},"chunks":[1]}]})", "turn 1: chunks[0] must be an object or a text"},
      {R"({"turns":[{"request":{},"chunks":[],"end":"stop"}]})", "turn 1: \"end\" must be"},
      {R"({"turns":[{"request":{},"response":{},"end":"done"}]})", "turn 1: \"end\" is only for streamed"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text, "c.json");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // The same turn with a valid pattern is accepted, which shows that the failures above come from
  // the broken parts and not from the shared turn.
  auto ok = Parse(R"({"ignore":["user"],"turns":[)" + good + "]}", "c.json");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->turns.size(), 1u);
}

}  // namespace
}  // namespace ravo::tools::cassette
