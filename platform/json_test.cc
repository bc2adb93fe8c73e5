/*
 * Runs values of many C++ types through the JSON writer, reader, validator and string literal
 * helpers and compares the text or error message exactly. The record types at the top are
 * described with field tags, and the expected texts depend on those tags and their order. Two
 * types supply their own JSON hooks through specializations that stand ahead of the tests using
 * them. Most tests are tables: a row holds an input and its wanted result, and a loop feeds each
 * row to the same call. Later tests feed damaged text, use several threads, and nest values up to
 * and past the depth limit.
 */
#include "ravo/platform/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>

#include "ravo/platform/task.h"

namespace ravo::jsontest {

// Named scalars are written as the bare value they wrap, so Role("user") gives "user" in quotes
// and Level(3) gives 3. Error messages still use the wrapper's name, as in jsontest.Role.
RAVO_NAMED_SCALAR(Role, std::string);
RAVO_NAMED_SCALAR(Level, int);

struct Common {
  std::optional<std::string> URL;
  std::string MIMEType;
};
// omitempty drops an optional only when it holds nothing. A URL set to "" is still written, while
// an empty MIMEType is left out.
RAVO_DESCRIBE(Common, RAVO_FIELD(URL, R"(json:"url,omitempty")"),
              RAVO_FIELD(MIMEType, R"(json:"mime_type,omitempty")"))

// Embedded without a json name: its fields join the outer object.
struct Image : Common {
  std::string Detail;
};
// Description order is output order: the embedded url comes before detail, as the wanted text for
// img shows.
RAVO_DESCRIBE(Image, RAVO_EMBED(Common), RAVO_FIELD(Detail, R"(json:"detail,omitempty")"))

// Embedded with a json name: a nested object.
struct Boxed : Common {
  int N = 0;
};
// N has no tag, so its key is the field name, "N".
RAVO_DESCRIBE(Boxed, RAVO_EMBED(Common, R"(json:"common")"), RAVO_FIELD(N))

// An outer field shadows the embedded field of the same key.
struct Shadow : Common {
  std::string Own;
};
// URL and Own both claim the key "url". With URL "inner" and Own "outer" the output is
// {"url":"outer"}, with the inner value dropped and no duplicate key.
RAVO_DESCRIBE(Shadow, RAVO_EMBED(Common), RAVO_FIELD(Own, R"(json:"url")"))

struct All {
  bool B = false;
  int I = 0;
  int8_t I8 = 0;
  uint64_t U = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  Role R;
  Level L;
  std::vector<int> List;
  std::map<std::string, int> M;
  std::map<int64_t, std::string> IntKeys;
  std::shared_ptr<Image> Ptr;
  std::optional<int> Opt;
  Any A;
  std::vector<uint8_t> Bytes;
  std::array<int, 2> Arr{};
  std::vector<bool> Flags;
  int Skipped = 0;
  int hidden = 0;
};
// The wanted text for a default All lists keys in this order, so moving a field here changes that
// text. Skipped (tag "-") and hidden are neither written nor filled, even when the input has keys
// of those names.
RAVO_DESCRIBE(All, RAVO_FIELD(B, R"(json:"b")"), RAVO_FIELD(I, R"(json:"i")"), RAVO_FIELD(I8, R"(json:"i8")"),
              RAVO_FIELD(U, R"(json:"u")"), RAVO_FIELD(F, R"(json:"f")"), RAVO_FIELD(F32, R"(json:"f32")"),
              RAVO_FIELD(S, R"(json:"s")"), RAVO_FIELD(R, R"(json:"r")"), RAVO_FIELD(L, R"(json:"l")"),
              RAVO_FIELD(List, R"(json:"list")"), RAVO_FIELD(M, R"(json:"m")"),
              RAVO_FIELD(IntKeys, R"(json:"ik")"), RAVO_FIELD(Ptr, R"(json:"ptr")"),
              RAVO_FIELD(Opt, R"(json:"opt")"), RAVO_FIELD(A, R"(json:"a")"),
              RAVO_FIELD(Bytes, R"(json:"bytes")"), RAVO_FIELD(Arr, R"(json:"arr")"),
              RAVO_FIELD(Flags, R"(json:"flags")"), RAVO_FIELD(Skipped, R"(json:"-")"), RAVO_HIDDEN(hidden))

// Every field left out when empty.
struct Sparse {
  bool B = false;
  int I = 0;
  double F = 0;
  std::string S;
  std::vector<int> List;
  std::map<std::string, Any> M;
  std::shared_ptr<Sparse> Next;
  std::optional<int> Opt;
  Any A;
  Error E;
  Common C;  // records are never empty
};
RAVO_DESCRIBE(Sparse, RAVO_FIELD(B, R"(json:",omitempty")"), RAVO_FIELD(I, R"(json:"i,omitempty")"),
              RAVO_FIELD(F, R"(json:"f,omitempty")"), RAVO_FIELD(S, R"(json:"s,omitempty")"),
              RAVO_FIELD(List, R"(json:"list,omitempty")"), RAVO_FIELD(M, R"(json:"m,omitempty")"),
              RAVO_FIELD(Next, R"(json:"next,omitempty")"), RAVO_FIELD(Opt, R"(json:"opt,omitempty")"),
              RAVO_FIELD(A, R"(json:"a,omitempty")"), RAVO_FIELD(E, R"(json:"e,omitempty")"),
              RAVO_FIELD(C, R"(json:"c,omitempty")"))

struct Node {
  int V = 0;
  // Being a shared reference, Next can form long chains, or a loop back to its own node; the depth
  // and cycle tests use both.
  std::shared_ptr<Node> Next;
};
RAVO_DESCRIBE(Node, RAVO_FIELD(V), RAVO_FIELD(Next))

// Keys differing only in case: an exact match wins over a folded one.
struct Cased {
  int Name = 0;
  int Upper = 0;
};
// The input key "name" equals neither key exactly and folds to both; the test expects it in Name,
// which is described first.
RAVO_DESCRIBE(Cased, RAVO_FIELD(Name), RAVO_FIELD(Upper, R"(json:"NAME")"))

// A type with its own JSON form: written as "<value>C", read back from it.
struct Celsius {
  int Degrees = 0;
  std::string seen;  // the text the reading hook was given
};
// The description does not decide the JSON form here, because the hooks below take over: 21
// degrees is written under "c", not "Degrees".
RAVO_DESCRIBE(Celsius, RAVO_FIELD(Degrees))

// Its hook writes text that is not JSON.
struct Broken {};

// Not described: an opaque handle.
struct Handle {
  int fd = 0;
};

}  // namespace ravo::jsontest

namespace ravo {
// A specialization has to be declared before the first use that would instantiate the general
// template, so both stand ahead of the tests.
template <>
struct JSONSelf<jsontest::Celsius> {
  static Error Marshal(const jsontest::Celsius& c, std::string* out) {
    *out = " { \"c\" : " + std::to_string(c.Degrees) + " , \"unit\" : \"<C>\" } ";
    return nullptr;
  }
  static Error Unmarshal(std::string_view text, jsontest::Celsius* c) {
    // Stored before any early return, so a test can see what text arrived even for null or for
    // input that is then refused.
    c->seen = std::string(text);
    // Null counts as success and leaves Degrees as it was.
    if (text == "null") return nullptr;
    auto any = ParseJSON(text);
    if (!any.ok()) return any.error();
    auto* m = any->As<std::map<std::string, Any>>();
    // As gives a null pointer when the text is not an object, so m is tested before count is
    // called. The message reaches the caller unchanged: {"f":1} yields exactly "bad celsius".
    if (!m || !m->count("c")) return Error::New("bad celsius");
    // Generic parsing stores numbers as double, hence the cast; a fraction would be cut off.
    c->Degrees = static_cast<int>(m->at("c").Get<double>());
    return nullptr;
  }
};
template <>
struct JSONSelf<jsontest::Broken> {
  // The hook reports success, so the failure must come from the writer checking the returned text.
  // The 'o' at offset 1, just after the brace, is where the wanted error points.
  static Error Marshal(const jsontest::Broken&, std::string* out) {
    *out = "{oops";
    return nullptr;
  }
  static Error Unmarshal(std::string_view, jsontest::Broken*) { return nullptr; }
};
}  // namespace ravo

namespace ravo::jsontest {
namespace {

using Object = std::map<std::string, Any>;

// A failure is recorded without ending the test, and "<error>" is returned so the caller's
// comparison fails too. The streamed message is evaluated only when the expectation fails, so
// error() is not called on a good result.
std::string MustMarshal(const Any& v) {
  auto r = MarshalJSON(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.value_or("<error>");
}

TEST(MarshalJSON, Values) {
  Image img;
  img.URL = "http://x/?a=1&b=2";
  img.Detail = "high";
  Boxed boxed;
  boxed.URL = "u";
  boxed.N = 1;
  Shadow shadow;
  shadow.URL = "inner";
  shadow.Own = "outer";
  Sparse one;
  // The other members stay empty, so the output shows which ones omitempty drops: i, a and c
  // remain, c because a record is not counted as empty.
  one.I = 7;
  one.A = std::shared_ptr<Node>();  // a typed null is not empty
  std::map<std::string, Any> nested{{"z", std::vector<Any>{1, "x", Any(), true}},
                                    {"a", std::map<std::string, Any>{}}};

  // Any lets one table hold values of unrelated types, each written according to the type it was
  // built from.
  struct Case {
    Any value;
    const char* want;
  };
  const Case cases[] = {
      {Any(), "null"},
      {true, "true"},
      {-7, "-7"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {int8_t(-128), "-128"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
      {0.1f, "0.1"},
      {3.4e38f, "3.4e+38"},
      {std::string("a\"b\\c\n\r\t\b\f\x01\x1f<>&\xe2\x80\xa8 caf\xc3\xa9 \xf0\x9f\x98\x80"),
       R"("a\"b\\c\n\r\t\b\f\u0001\u001f\u003c\u003e\u0026\u2028 café 😀")"},
      {std::string("bad \xff\xc3 utf8"), R"("bad \ufffd\ufffd utf8")"},
      {Role("user"), R"("user")"},
      {Level(3), "3"},
      {std::vector<int>{}, "[]"},
      {std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {std::array<int, 3>{1, 2, 3}, "[1,2,3]"},
      {std::vector<bool>{true, false}, "[true,false]"},
      {std::vector<uint8_t>{'h', 'i'}, R"("aGk=")"},
      {std::vector<uint8_t>{}, R"("")"},
      {std::map<std::string, int>{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {std::unordered_map<std::string, int>{{"b", 1}, {"c", 3}, {"a", 2}}, R"({"a":2,"b":1,"c":3})"},
      {std::map<int, std::string>{{10, "x"}, {9, "y"}, {-1, "z"}}, R"({"-1":"z","10":"x","9":"y"})"},
      {std::map<Role, int>{{Role("b"), 1}, {Role("a"), 2}}, R"({"a":2,"b":1})"},
      {nested, R"({"a":{},"z":[1,"x",null,true]})"},
      {std::shared_ptr<Image>(), "null"},
      {std::make_shared<int>(4), "4"},
      {std::optional<int>(), "null"},
      {std::optional<int>(5), "5"},
      {Error(), "null"},
      {Error::New("boom"), R"("boom")"},
      {img, R"({"url":"http://x/?a=1\u0026b=2","detail":"high"})"},
      {Image{}, "{}"},
      {boxed, R"({"common":{"url":"u"},"N":1})"},
      {shadow, R"({"url":"outer"})"},
      {Sparse{}, R"({"c":{}})"},
      {one, R"({"i":7,"a":null,"c":{}})"},
      {Node{1, std::make_shared<Node>(Node{2, nullptr})}, R"({"V":1,"Next":{"V":2,"Next":null}})"},
      {Celsius{21, ""}, R"({"c":21,"unit":"\u003cC\u003e"})"},
      {std::make_shared<Celsius>(Celsius{-3, ""}), R"({"c":-3,"unit":"\u003cC\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustMarshal(c.value), c.want) << c.want;

  All all;
  // Set to nonzero values so that either field would show up in the text if it were written by
  // mistake.
  all.Skipped = 5;
  all.hidden = 6;
  // Without omitempty every described key appears. Empty lists and maps are written as [] and {},
  // and empty bytes as "", while null is kept for the empty reference, optional and Any.
  EXPECT_EQ(MustMarshal(all),
            R"({"b":false,"i":0,"i8":0,"u":0,"f":0,"f32":0,"s":"","r":"","l":0,"list":[],"m":{},"ik":{},)"
            R"("ptr":null,"opt":null,"a":null,"bytes":"","arr":[0,0],"flags":[]})");
}

// A record passed directly, wrapped in an Any, or referred to by a ValueRef must give the same
// text. An empty ValueRef is written as null, like an empty Any.
TEST(MarshalJSON, EntryPointsAgree) {
  Image img;
  img.Detail = "d";
  const char* want = R"({"detail":"d"})";
  EXPECT_EQ(MarshalJSON(img).value_or("?"), want);
  EXPECT_EQ(MarshalJSON(Any(img)).value_or("?"), want);
  EXPECT_EQ(MarshalJSON(ValueRef::Of(img)).value_or("?"), want);
  EXPECT_EQ(MarshalJSON(ValueRef()).value_or("?"), "null");
}

TEST(MarshalJSON, Errors) {
  auto cycle = std::make_shared<Node>();
  // The node now owns itself, so a writer that simply followed Next would not end.
  cycle->Next = cycle;
  struct Case {
    Any value;
    std::string want;
  };
  // Unsupported types are named in the message in the library's own spelling, such as complex128
  // or map[float64]int. A bad value inside a list or map fails the whole call, as the rows with
  // INFINITY and Handle show.
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::vector<double>{1, INFINITY}, "json: unsupported value: +Inf"},
      {-INFINITY, "json: unsupported value: -Inf"},
      {std::complex<double>(1, 2), "json: unsupported type: complex128"},
      {std::map<double, int>{{1.5, 1}}, "json: unsupported type: map[float64]int"},
      {std::map<std::string, Any>{{"h", Handle{}}}, "json: unsupported type: jsontest.Handle"},
      {cycle, "json: unsupported value: encountered a cycle via *jsontest.Node"},
      {Broken{},
       "json: error calling MarshalJSON for type jsontest.Broken: json: syntax error at offset 1: "
       "invalid character 'o' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto r = MarshalJSON(c.value);
    EXPECT_FALSE(r.ok()) << c.want;
    // EXPECT_FALSE does not stop the test, so error() is guarded against a result that
    // unexpectedly succeeded.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Breaks the loop. While the node holds a reference to itself its count cannot reach zero, and
  // it would leak when the test ends.
  cycle->Next.reset();
}

TEST(UnmarshalJSON, RoundTrip) {
  All all;
  all.B = true;
  all.I = -5;
  all.I8 = 127;
  // The largest 64-bit value has no exact double, so it survives only if integers are not passed
  // through floating point.
  all.U = std::numeric_limits<uint64_t>::max();
  // This sum is 0.30000000000000004 as a double. The writer has to give all 17 digits for the
  // reader to get the same value back.
  all.F = 0.1 + 0.2;
  all.F32 = 1.1f;
  all.S = "line\n\"quoted\" <tag> & \xf0\x9f\x98\x80";
  all.R = Role("tool");
  all.L = Level(-2);
  all.List = {3, 1, 2};
  all.M = {{"x", 1}, {"", 2}};
  all.IntKeys = {{-3, "m"}, {40, "f"}};
  all.Ptr = std::make_shared<Image>();
  all.Ptr->URL = "";  // present but empty: an optional is not omitted
  all.Ptr->Detail = "low";
  // A present zero must not come back as an empty optional.
  all.Opt = 0;
  // A string returns from generic reading as a string. An int here would return as a double and no
  // longer match.
  all.A = std::string("held");
  all.Bytes = {0, 255, 7};
  all.Arr = {4, 5};
  all.Flags = {false, true};
  auto text = MarshalJSON(all);
  ASSERT_TRUE(text.ok()) << text.error().message();
  All back;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asks for success here and
  // in the tests below.
  ASSERT_FALSE(UnmarshalJSON(*text, &back)) << *text;
  // Equality is checked on the values first and then on the rewritten text, so a difference in
  // either one is caught.
  EXPECT_TRUE(TypeOf<All>()->Equal(&all, &back)) << *text << "\n" << MarshalJSON(back).value_or("?");
  EXPECT_EQ(MarshalJSON(back).value_or("?"), *text);
}

TEST(UnmarshalJSON, FillsByKeyAndKeepsTheRest) {
  // The target starts with data, so the test can tell fields that are replaced, merged or left
  // alone.
  All a;
  a.S = "kept";
  a.List = {9, 9, 9};
  a.M = {{"old", 1}};
  a.Skipped = 4;
  // "I", "M" and "ARR" match their lower-case keys by folding. "unknown" is skipped with
  // everything nested in it, and "Skipped" and "hidden" are treated like unknown keys.
  ASSERT_FALSE(UnmarshalJSON(R"( {"I": 3, "unknown": {"deep": [1, {"x": null}]}, "list": [1],
      "M": {"new": 2}, "ARR": [7, 8, 9], "Skipped": 1, "hidden": 2, "ptr": {"url": "u", "detail": "d"},
      "opt": 5, "r": "assistant", "l": 7, "ik": {"-1": "neg"}} )",
                             &a));
  EXPECT_EQ(a.I, 3);  // "I" matches the key "i" ignoring case
  EXPECT_EQ(a.S, "kept");
  // A list is replaced: three old elements give way to one.
  EXPECT_EQ(a.List, (std::vector<int>{1}));
  // A map is merged, so the old entry stays beside the new one.
  EXPECT_EQ(a.M, (std::map<std::string, int>{{"old", 1}, {"new", 2}}));
  // The fixed array takes the first two of three elements and drops the third without an error.
  EXPECT_EQ(a.Arr, (std::array<int, 2>{7, 8}));
  EXPECT_EQ(a.Skipped, 4);
  EXPECT_EQ(a.hidden, 0);
  ASSERT_TRUE(a.Ptr);
  EXPECT_EQ(a.Ptr->URL.value_or("?"), "u");
  EXPECT_EQ(a.Ptr->Detail, "d");
  EXPECT_EQ(a.Opt.value_or(0), 5);
  EXPECT_EQ(a.R.value, "assistant");
  EXPECT_EQ(a.L.value, 7);
  EXPECT_EQ(a.IntKeys.at(-1), "neg");

  // A short list zeroes the rest of a fixed array: {7, 8} read from [1] becomes {1, 0}, not {1,
  // 8}.
  ASSERT_FALSE(UnmarshalJSON(R"({"arr":[1]})", &a));
  EXPECT_EQ(a.Arr, (std::array<int, 2>{1, 0}));

  // null clears references, optionals, interfaces, lists and maps, and leaves
  // everything else alone.
  a.A = 1;
  ASSERT_FALSE(
      UnmarshalJSON(R"({"ptr":null,"opt":null,"a":null,"list":null,"m":null,"i":null,"s":null})", &a));
  EXPECT_FALSE(a.Ptr);
  EXPECT_FALSE(a.Opt);
  EXPECT_FALSE(a.A.has_value());
  EXPECT_TRUE(a.List.empty());
  EXPECT_TRUE(a.M.empty());
  EXPECT_EQ(a.I, 3);
  EXPECT_EQ(a.S, "kept");

  Cased c;
  ASSERT_FALSE(UnmarshalJSON(R"({"NAME":1,"name":2})", &c));
  EXPECT_EQ(c.Upper, 1);
  EXPECT_EQ(c.Name, 2);

  // An embedded record's fields are read from the outer object; a named one
  // from its own object.
  Image img;
  ASSERT_FALSE(UnmarshalJSON(R"({"url":"x","mime_type":"image/png","detail":"auto"})", &img));
  EXPECT_EQ(img.URL.value_or("?"), "x");
  EXPECT_EQ(img.MIMEType, "image/png");
  Boxed boxed;
  // Because the embedded record has the name "common", "url" in the outer object matches nothing
  // and is skipped.
  ASSERT_FALSE(UnmarshalJSON(R"({"url":"ignored","common":{"url":"y"},"N":2})", &boxed));
  EXPECT_EQ(boxed.URL.value_or("?"), "y");
  EXPECT_EQ(boxed.N, 2);

  // A reference gets a fresh target, so a record shared with another owner is
  // never changed through it.
  auto shared = std::make_shared<Image>();
  shared->Detail = "shared";
  All holder;
  holder.Ptr = shared;
  ASSERT_FALSE(UnmarshalJSON(R"({"ptr":{"url":"z"}})", &holder));
  EXPECT_EQ(shared->Detail, "shared");
  // The fresh target starts from defaults, so the old "shared" text does not carry over into
  // Detail.
  EXPECT_EQ(holder.Ptr->Detail, "");

  Error e;
  // An Error is read from a string that becomes its message, the reverse of how it is written.
  ASSERT_FALSE(UnmarshalJSON(R"("went wrong")", &e));
  EXPECT_EQ(e.message(), "went wrong");
}

TEST(UnmarshalJSON, StringsAndNumbers) {
  std::string s;
  ASSERT_FALSE(UnmarshalJSON(R"("\u00e9\ud83d\ude00\n\"\\\/\t")", &s));
  EXPECT_EQ(s, "\xc3\xa9\xf0\x9f\x98\x80\n\"\\/\t");
  // Unpaired halves and the stray byte are not errors; each becomes the three-byte replacement
  // character. The last piece is an ordinary literal because a raw one would not turn \xff into a
  // byte.
  ASSERT_FALSE(UnmarshalJSON(R"("lone \ud800 and \udc00, bad byte )"
                             "\xff\"",
                             &s));
  EXPECT_EQ(s, "lone \xef\xbf\xbd and \xef\xbf\xbd, bad byte \xef\xbf\xbd");

  double d = 1;
  // A number too small for a double reads as zero, whereas one too large, such as 1e400, is
  // refused in the error table.
  ASSERT_FALSE(UnmarshalJSON("1e-400", &d));
  EXPECT_EQ(d, 0);
  ASSERT_FALSE(UnmarshalJSON("-12.5E+1", &d));
  EXPECT_EQ(d, -125);
  float f = 0;
  // 16777217 is 2^24 + 1, which a float cannot hold. It is rounded to 16777216 instead of being
  // reported as unfit.
  ASSERT_FALSE(UnmarshalJSON("16777217", &f));
  EXPECT_EQ(f, 16777216.0f);
  int64_t big = 0;
  // The magnitude of this minimum is one more than the largest int64_t, so reading the digits as a
  // positive value and then negating would overflow.
  ASSERT_FALSE(UnmarshalJSON("-9223372036854775808", &big));
  EXPECT_EQ(big, std::numeric_limits<int64_t>::min());
  Int32 i32;
  ASSERT_FALSE(UnmarshalJSON("-2147483648", &i32));
  EXPECT_EQ(i32.value, std::numeric_limits<int>::min());
  std::vector<uint8_t> bytes;
  // Bytes can be read from a base64 string or from a plain array of numbers; the second form
  // replaces what the first left.
  ASSERT_FALSE(UnmarshalJSON(R"("AP8H")", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 255, 7}));
  ASSERT_FALSE(UnmarshalJSON("[1,2]", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));

  Celsius c;
  ASSERT_FALSE(UnmarshalJSON(R"( {"c": 30} )", &c));
  EXPECT_EQ(c.Degrees, 30);
  // Spaces around the value are gone, but the one after the colon is kept, so the hook gets the
  // original spelling and not a rewritten one.
  EXPECT_EQ(c.seen, R"({"c": 30})");  // the hook sees the value's own text
  // Null is passed to the hook too and is not dealt with before it.
  ASSERT_FALSE(UnmarshalJSON("null", &c));
  EXPECT_EQ(c.seen, "null");
}

TEST(ParseJSON, BuildsGenericValues) {
  // Generic reading turns objects into maps of Any, arrays into vectors of Any, numbers into
  // double and null into an empty Any.
  auto v = ParseJSON(R"( {"a": [1, "x", true, null, {"b": 2.5}], "n": -0.5e1, "a": [] , "k": {}} )");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto* m = v->As<std::map<std::string, Any>>();
  ASSERT_NE(m, nullptr);
  // Four members but three keys, since "a" appears twice.
  ASSERT_EQ(m->size(), 3u);
  EXPECT_TRUE(m->at("a").Is<std::vector<Any>>());  // a repeated key: the last wins
  EXPECT_TRUE(m->at("a").As<std::vector<Any>>()->empty());
  EXPECT_EQ(m->at("n").Get<double>(), -5);
  EXPECT_TRUE(m->at("k").Is<Object>());

  auto list = ParseJSON(R"([1, "x", true, null, {"b": 2.5}])");
  ASSERT_TRUE(list.ok());
  // A reference into list, which has to stay alive while l is used.
  const auto& l = *list->As<std::vector<Any>>();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].Get<double>(), 1);
  EXPECT_EQ(l[1].Get<std::string>(), "x");
  EXPECT_EQ(l[2].Get<bool>(), true);
  EXPECT_FALSE(l[3].has_value());
  EXPECT_EQ(l[4].As<Object>()->at("b").Get<double>(), 2.5);
  EXPECT_EQ(MarshalJSON(*list).value_or("?"), R"([1,"x",true,null,{"b":2.5}])");

  auto null = ParseJSON(" null ");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());

  // Into an interface field the same rules apply.
  All a;
  ASSERT_FALSE(UnmarshalJSON(R"({"a":{"k":[2]}})", &a));
  EXPECT_EQ(MarshalJSON(a.A).value_or("?"), R"({"k":[2]})");
}

TEST(UnmarshalJSON, Errors) {
  // The table keeps a pointer into this string, so the string has to outlive it.
  static const std::string kLongNumber(100000, '1');
  struct Case {
    std::function<Error(std::string_view)> decode;
    const char* text;
    const char* want;
  };
  // Makes a decoder whose target type is that of the sample: into(0u) reads into an unsigned int.
  // The lambda is mutable because the decoder writes into its own captured copy.
  auto into = [](auto sample) {
    return [sample](std::string_view text) mutable { return UnmarshalJSON(text, &sample); };
  };
  // Adapts ParseJSON to the same signature, calling error() only when parsing failed.
  auto any = [](std::string_view text) {
    auto r = ParseJSON(text);
    return r.ok() ? Error() : r.error();
  };
  // Offsets are zero-based bytes of the offending character, or the text length when input ends
  // early: "  {" fails at 3. Bad syntax is reported ahead of a value that does not fit, so
  // {"i":"x"} [ gives the stray bracket at offset 10 and not the string in i.
  const Case cases[] = {
      // Syntax.
      {any, "", "json: syntax error at offset 0: unexpected end of JSON input"},
      {any, "  {", "json: syntax error at offset 3: unexpected end of JSON input"},
      {any, "[1,]", "json: syntax error at offset 3: invalid character ']' looking for beginning of value"},
      {any, R"({"a" 1})", "json: syntax error at offset 5: invalid character '1' after object key"},
      {any, R"({"a":1,})",
       "json: syntax error at offset 7: invalid character '}' looking for beginning of object key string"},
      {any, R"({"a":1 "b":2})",
       "json: syntax error at offset 7: invalid character '\"' after object key:value pair"},
      {any, "[1 2]", "json: syntax error at offset 3: invalid character '2' after array element"},
      {any, "trux", "json: syntax error at offset 3: invalid character 'x' in literal true (expecting 'e')"},
      {any, "nul", "json: syntax error at offset 3: unexpected end of JSON input"},
      {any, "01", "json: syntax error at offset 1: invalid character '1' after top-level value"},
      {any, "{} x", "json: syntax error at offset 3: invalid character 'x' after top-level value"},
      {any, "-x", "json: syntax error at offset 1: invalid character 'x' in numeric literal"},
      {any, "1.e5",
       "json: syntax error at offset 2: invalid character 'e' after decimal point in numeric literal"},
      {any, "1e+", "json: syntax error at offset 3: unexpected end of JSON input"},
      {any, "+1", "json: syntax error at offset 0: invalid character '+' looking for beginning of value"},
      {any, "'a'", "json: syntax error at offset 0: invalid character '\\'' looking for beginning of value"},
      {any, "\"a\x01\"", "json: syntax error at offset 2: invalid character '\\x01' in string literal"},
      {any, R"("\x")", "json: syntax error at offset 2: invalid character 'x' in string escape code"},
      {any, R"("\u12g4")",
       "json: syntax error at offset 5: invalid character 'g' in \\u hexadecimal character escape"},
      {any, "\"abc", "json: syntax error at offset 4: unexpected end of JSON input"},
      {into(0), "[1,", "json: syntax error at offset 3: unexpected end of JSON input"},
      {into(All{}), R"({"i":"x"} [)",
       "json: syntax error at offset 10: invalid character '[' after top-level value"},
      // Values that do not fit.
      {into(0), R"("1")", "json: cannot unmarshal string into value of type int"},
      {into(int8_t(0)), "300", "json: cannot unmarshal number 300 into value of type int8"},
      {into(0u), "-1", "json: cannot unmarshal number -1 into value of type uint"},
      // A number of any length is quoted cut short.
      {into(int8_t(0)), kLongNumber.c_str(),
       "json: cannot unmarshal number 111111111111111111111111111111111111111111111111111111111... "
       "into value of type int8"},
      {into(0), "1.5", "json: cannot unmarshal number 1.5 into value of type int"},
      {into(int64_t(0)), "9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {into(0.0), "1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
      {into(0.0f), "1e39", "json: cannot unmarshal number 1e39 into value of type float32"},
      {any, "[-1e999]", "json: cannot unmarshal number -1e999 into value of type float64"},
      {into(std::string()), "true", "json: cannot unmarshal bool into value of type string"},
      {into(false), "{}", "json: cannot unmarshal object into value of type bool"},
      {into(Image{}), "[]", "json: cannot unmarshal array into value of type jsontest.Image"},
      {into(std::vector<int>{}), R"({"a":1})", "json: cannot unmarshal object into value of type []int"},
      {into(std::map<int, int>{}), R"({"x":1})", "json: cannot unmarshal number x into value of type int"},
      {into(std::map<double, int>{}), R"({"1":1})",
       "json: cannot unmarshal object into value of type map[float64]int"},
      {into(Role()), "1", "json: cannot unmarshal number into value of type jsontest.Role"},
      {into(Error()), "1", "json: cannot unmarshal number into value of type error"},
      {into(std::complex<double>()), "1", "json: cannot unmarshal number into value of type complex128"},
      {into(std::vector<uint8_t>{}), R"("a!==")",
       "json: illegal base64 data at input byte 1 in value at offset 0"},
      {into(Celsius{}), R"({"f":1})", "bad celsius"},
      // The first mismatch is reported, and reading goes on past it.
      {into(All{}), R"({"i":"x","s":5,"b":true})", "json: cannot unmarshal string into value of type int"},
  };
  for (const auto& c : cases) {
    Error err = c.decode(c.text);
    // An assertion, not an expectation: a decode that unexpectedly succeeded has no message to
    // compare.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.want) << c.text;
  }

  All partly;
  // The mismatch in i is returned as the error, yet s is filled, so a failed read can leave the
  // target partly changed.
  EXPECT_TRUE(UnmarshalJSON(R"({"i":"x","s":"still read"})", &partly));
  EXPECT_EQ(partly.S, "still read");
  // A missing target is reported as an error and not dereferenced. The cast gives the call a
  // pointer type, which a bare nullptr lacks.
  EXPECT_EQ(UnmarshalJSON("1", static_cast<int*>(nullptr)).message(), "json: Unmarshal(nil)");
  EXPECT_EQ(UnmarshalJSON("1", ValueRef()).message(), "json: Unmarshal(nil)");
}

TEST(ValidJSON, AcceptsOnlyOneWellFormedValue) {
  for (const char* good :
       {"0", "-0.5e-3", R"("")", " [ ] ", R"({"a":[{},[],null,true,false,"\u0041"]})", "1E9"}) {
    EXPECT_TRUE(ValidJSON(good)) << good;
  }
  // "00" fails because 0 is already a complete number and the second digit is left over. The row
  // with a tab fails because control characters in a string must be escaped.
  for (const char* bad :
       {"", " ", "[", "]", "{,}", "[1,]", "1 1", "00", ".5", "1.", "NaN", "\"\t\"", "{\"a\"}", "tru"}) {
    EXPECT_FALSE(ValidJSON(bad)) << bad;
  }
}

// Every truncation and many one-byte corruptions of a rich document: reading
// stays inside the text (the copies are exactly sized, so a sanitizer sees any
// overrun), never crashes, and the validator agrees with the parser.
TEST(JSONRobustness, TruncatedAndCorruptedInput) {
  const std::string doc =
      R"({"b":true,"i":-12,"u":7,"f":1.5e-3,"s":"x\"\u00e9\ud83d\ude00 é","list":[1,2],)"
      R"("m":{"k":3},"ik":{"9":"z"},"ptr":{"url":"u","detail":"d"},"opt":null,"a":[{"n":null},false],)"
      R"("bytes":"AAE=","arr":[1,2,3],"flags":[true],"extra":{"deep":[[[]]]}})";
  ASSERT_TRUE(ValidJSON(doc));
  All whole;
  ASSERT_FALSE(UnmarshalJSON(doc, &whole));
  // With must_fail set, the text has to be invalid. Otherwise it may be either, and the check is
  // that validator, parser and typed reader agree.
  auto check = [](std::string_view text, bool must_fail) {
    // The copy has no terminating zero, so reading one byte past the view leaves the allocation.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    std::string_view v(exact.get(), text.size());
    bool valid = ValidJSON(v);
    EXPECT_EQ(ParseJSON(v).ok(), valid) << text;
    All a;
    Error err = UnmarshalJSON(v, &a);
    // Invalid text must produce an error, but valid text may produce one too, when a value does
    // not fit its field.
    EXPECT_TRUE(valid || err) << text;
    EXPECT_FALSE(must_fail && valid) << text;
  };
  // Every proper prefix is invalid because the closing brace of the outer object is the last byte.
  for (size_t n = 0; n < doc.size(); ++n) check(std::string_view(doc).substr(0, n), true);
  for (size_t i = 0; i < doc.size(); ++i) {
    for (char c : {'"', '\\', '{', ']', ',', ':', '\0', '\xff', 'e'}) {
      std::string bad = doc;
      bad[i] = c;
      // A changed byte need not break the text: turning the key "b" into "e" leaves valid JSON, as
      // does writing the byte that was already there.
      check(bad, false);
    }
  }
}

// Record layouts are worked out once and shared by all threads.
TEST(JSONConcurrency, FirstUsesRaceSafely) {
  std::vector<std::thread> threads;
  // Threads count successes here and the test checks the total once, after the joins. The counter
  // is captured by reference, so it has to outlive them.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&good] {
      Shadow s;
      s.Own = "o";
      Boxed b;
      if (MarshalJSON(s).value_or("") == R"({"url":"o"})" && !UnmarshalJSON(R"({"N":3})", &b) && b.N == 3)
        ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8);
}

// Nest(3, true) gives [[[]]]; with closed false the closing brackets are left out.
std::string Nest(int depth, bool closed) {
  std::string s(static_cast<size_t>(depth), '[');
  if (closed) s.append(static_cast<size_t>(depth), ']');
  return s;
}

TEST(JSONDepth, DeepNestingIsAnErrorNotACrash) {
  EXPECT_TRUE(ValidJSON(Nest(1000, true)));
  EXPECT_FALSE(ValidJSON(Nest(1001, true)));
  auto r = ParseJSON(Nest(1001, true));
  ASSERT_FALSE(r.ok());
  // The limit is 1000 levels, so the 1001st bracket is the one refused, and its zero-based offset
  // is 1000.
  EXPECT_EQ(r.error().message(), "json: syntax error at offset 1000: exceeded max depth");
  // About a million open brackets: parsing has to stop at the limit, since recursing once per
  // bracket could exhaust the stack.
  EXPECT_FALSE(ParseJSON(Nest(1 << 20, false)).ok());

  // A recursive record type nests through references.
  std::string chain;
  // Each link is 8 bytes long, so the 1001st brace is at 1000 * 8 = 8000, the offset in the wanted
  // message.
  for (int i = 0; i < 2000; ++i) chain += R"({"Next":)";
  chain += "null";
  chain.append(2000, '}');
  Node n;
  EXPECT_EQ(UnmarshalJSON(chain, &n).message(), "json: syntax error at offset 8000: exceeded max depth");
}

TEST(JSONDepth, MaxDepthFitsAPoolThreadStack) {
  // Reading, writing and dropping the deepest accepted value run on a pool
  // thread, whose stack is small.
  auto wg = std::make_shared<WaitGroup>();
  // Counted before the task starts, so the wait cannot finish before the work has begun.
  wg->Add();
  // Both objects are shared and captured by value, so a task that outlasts the wait still owns
  // what it touches. A plain int is enough because it is read only after the wait has succeeded.
  auto ok = std::make_shared<int>(0);
  EXPECT_FALSE(Go([wg, ok] {
    std::string text;
    // Each round opens an array and an object, two levels, so 500 rounds reach exactly the limit
    // of 1000.
    for (int i = 0; i < 500; ++i) text += R"([{"k":)";
    text += "1";
    for (int i = 0; i < 500; ++i) text += "}]";
    auto v = ParseJSON(text);
    if (v.ok() && MarshalJSON(*v).value_or("") == text) ++*ok;

    std::string chain;
    // 999 objects stay just under the limit, with null ending the chain.
    for (int i = 0; i < 999; ++i) chain += R"({"V":1,"Next":)";
    chain += "null";
    chain.append(999, '}');
    {
      // The inner block destroys n before Done is called, so freeing the long chain also happens
      // on this thread while the test is still waiting.
      Node n;
      if (!UnmarshalJSON(chain, &n) && MarshalJSON(n).value_or("") == chain) ++*ok;
    }
    wg->Done();
  }));
  ASSERT_TRUE(wg->WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(*ok, 2);
}

}  // namespace
}  // namespace ravo::jsontest

namespace ravo {
namespace {

// The returned length counts bytes of the literal with both quotes and ignores what follows:
// "plain" is 7, and the escaped row is 31 although it decodes to far fewer bytes.
TEST(JSONStringLiteral, ReadsOneLiteralAndTellsItsLength) {
  struct Case {
    std::string text;
    std::string want;
    size_t len;
  };
  const std::vector<Case> cases = {
      {R"("plain" , 1)", "plain", 7},
      {R"("q\"b\\s\/\n\u00e9\ud83d\ude42"])", "q\"b\\s/\n\xc3\xa9\xf0\x9f\x99\x82", 31},
      {R"("")", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    auto n = ReadJSONString(c.text, &got);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n.value(), c.len);
    EXPECT_EQ(got, c.want);
    std::string back;
    // The literal is written again and reread. Decoded values are compared, not spellings, because
    // the same character can be escaped in more than one way.
    AppendJSONString(back, got);
    std::string again;
    ASSERT_TRUE(ReadJSONString(back, &again).ok());
    EXPECT_EQ(again, got);
  }
  std::string out;
  // In turn: no closing quote, no opening quote, an unknown escape, and empty input.
  for (std::string bad : {R"("open)", R"(plain)", R"("bad \x")", ""}) {
    EXPECT_FALSE(ReadJSONString(bad, &out).ok()) << bad;
  }
}

}  // namespace
}  // namespace ravo
