/*
 * Checks brace formatting through its public entry point with two tables, one of templates and
 * their exact output, the other of templates and their exact error text. Both run against one
 * shared set of variables, so changing a value there can alter expectations in either table.
 */
#include "ravo/platform/brace_format.h"

#include <gtest/gtest.h>

namespace ravo::bracetest {

// Record for the attribute steps, held both directly and behind a shared_ptr in the variables.
struct Person {
  std::string Name;
  int Age = 0;
  std::vector<std::string> Tags;
};
// Age has no json name on purpose of the lookup order: "{person.name}" matches by tag, while
// "{person.Age}" must fall back to the declared name.
RAVO_DESCRIBE(Person, RAVO_FIELD(Name, R"(json:"name")"), RAVO_FIELD(Age), RAVO_FIELD(Tags, R"(json:"tags")"))

RAVO_NAMED_SCALAR(Role, std::string);

namespace {

const std::map<std::string, Any>& Vars() {
  // Built once on first use and never destroyed, so the returned reference stays valid for the
  // whole run. The integer widths differ, and w and days also serve as width and precision inside
  // other specs.
  static const auto* vars = new std::map<std::string, Any>{
      {"city", "Paris"},
      {"days", 5},
      {"n", 42},
      {"neg", int64_t(-42)},
      {"big", 1234567},
      {"u", uint8_t(255)},
      {"f", 3.14159},
      {"half", 2.5},
      {"ratio", 0.25},
      {"s", "abc"},
      {"long", "abcdef"},
      {"cafe", "caf\xc3\xa9"},
      {"yes", true},
      {"none", Any()},
      {"role", Role("user")},
      {"opt", std::optional<double>(1.5)},
      {"w", 6},
      {"list", std::vector<Any>{"zero", 1}},
      {"map", std::map<std::string, Any>{{"k", "v"}, {"inner", std::map<std::string, Any>{{"x", 7}}}}},
      {"ints", std::map<int, std::string>{{3, "three"}}},
      {"person", Person{"Ann", 30, {"a", "b"}}},
      {"pp", std::make_shared<Person>(Person{"Bo", 4, {}})},
  };
  return *vars;
}

TEST(FormatBraces, Replaces) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Rows often join several fields, so one string covers neighbouring cases. In the last row days
  // = 5 turns ".{days}f" into ".5f", giving 3.14159, and w = 6 pads "abc" with three spaces.
  const Case cases[] = {
      {"", ""},
      {"no fields", "no fields"},
      {"{city} in {days} days", "Paris in 5 days"},
      {"{{literal}} {{{s}}} }}{{", "{literal} {abc} }{"},
      {"{yes} {none} {role} {half} {list} {opt}", "true <nil> user 2.5 [zero 1] 1.5"},
      // Alignment, fill and width; strings align left, numbers right.
      {"[{s:6}][{n:6}][{s:>6}][{s:^7}][{s:*^8}][{n:<5}][{n:-^9}]",
       "[abc   ][    42][   abc][  abc  ][**abc***][42   ][---42----]"},
      {"[{cafe:>6}][{cafe:.3}][{long:.2}][{long:>4.3}]", "[  caf\xc3\xa9][caf][ab][ abc]"},
      {"[{s:\xc3\xa9<5}]", "[abc\xc3\xa9\xc3\xa9]"},
      // Integers.
      {"{n:d} {n:05d} {neg:05d} {n:+d} {n: d} {neg:=+6}", "42 00042 -0042 +42  42 -   42"},
      {"{u:x} {u:X} {u:#x} {u:o} {u:b} {u:#b}", "ff FF 0xff 377 11111111 0b11111111"},
      {"{big:,} {big:_} {big:_x} {big:,d}", "1,234,567 1_234_567 12_d687 1,234,567"},
      {"{n:f} {n:.1e} {yes:d}", "42.000000 4.2e+01 1"},
      // Floats.
      {"{f:.2f} {f:8.3f} {f:<8.1f}| {f:08.2f} {f:+.1f}", "3.14    3.142 3.1     | 00003.14 +3.1"},
      {"{f:e} {f:.2E} {f:g} {f:.3} {ratio:.1%} {half:5}", "3.141590e+00 3.14E+00 3.14159 3.14 25.0%   2.5"},
      {"{big:,.2f}", "1,234,567.00"},
      // Conversions.
      {"{s!r} {n!r} {s!s:>4}", "'abc' 42  abc"},
      // Attributes and indexes.
      {"{map[k]} {map.k} {map[inner][x]} {map.inner.x} {ints[3]}", "v v 7 7 three"},
      {"{list[0]} {list[1]:>3}", "zero   1"},
      {"{person.name} {person.Age} {person.tags[1]} {pp.name}", "Ann 30 b Bo"},
      // A spec may take its width from another variable.
      {"[{s:>{w}}] [{f:.{days}f}]", "[   abc] [3.14159]"},
  };
  for (const auto& c : cases) {
    auto r = FormatBraces(c.text, Vars());
    // Must stay fatal: the next line reads the result, which exists only on success. A failure
    // here therefore also skips the remaining rows.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Error texts are compared in full, so rewording a message in the formatter means updating its row
// here.
TEST(FormatBraces, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Near-identical templates separate the messages: "a {" ends right at the brace, while "a {s"
  // opens a field that never closes. In the last row the field inside w's spec would be a second
  // level of nesting, which is refused.
  const Case cases[] = {
      {"hello {missing}", "missing variable \"missing\" in format text"},
      {"a } b", "single '}' encountered in format string"},
      {"a {", "single '{' encountered in format string"},
      {"a {s", "expected '}' before end of string"},
      {"{s:>{w}", "expected '}' before end of string"},
      {"{}", "empty variable name in format text"},
      {"{:>3}", "empty variable name in format text"},
      {"{s:d}", "unknown format code 'd' for value of type string"},
      {"{f:x}", "unknown format code 'x' for value of type float64"},
      {"{n:.2d}", "precision not allowed in integer format specifier"},
      {"{n:5q}", "unknown format code 'q' for value of type int"},
      {"{n:abc}", "invalid format specifier"},
      {"{n:.}", "format specifier missing precision"},
      {"{n:,x}", "cannot specify ',' with 'x'"},
      {"{s:+}", "sign not allowed in string format specifier"},
      {"{s:=5}", "'=' alignment not allowed in string format specifier"},
      {"{s!z}", "unknown conversion specifier z"},
      {"{s!r>}", "expected ':' after conversion specifier"},
      {"{map[nope]}", "variable \"map\" has no index \"nope\""},
      {"{person.Nope}", "variable \"person\" has no attribute \"Nope\""},
      {"{list[5]}", "variable \"list\" has no index \"5\""},
      {"{s.x}", "variable \"s\" has no attribute \"x\""},
      {"{map[k}", "expected '}' before end of string"},
      {"{s:{w:{n}}}", "max string recursion exceeded"},
  };
  for (const auto& c : cases) {
    auto r = FormatBraces(c.text, Vars());
    // Reading the value in the failure message is valid, since it is evaluated only when the call
    // unexpectedly succeeded.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ravo::bracetest
