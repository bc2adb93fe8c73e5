/*
 * Runs a table of inputs through Visible and compares each result with the exact text expected.
 * The rows cover text that must pass unchanged, control and bidirectional characters that must
 * become escapes, and several ways in which UTF-8 can be malformed.
 */
#include "ravo/examples/adk/common/prints/console.h"

#include <gtest/gtest.h>

#include <string>

namespace ravo::examples::prints {
namespace {

TEST(Visible, ControlCharactersShowAsEscapesAndEverythingElseAsItIs) {
  using namespace std::string_literals;
  // `text` is a std::string so that the row with a nul can carry it, which also needs the s suffix
  // on that literal. Malformed input is escaped byte by byte: in "ab\xe2\x80" the lead byte calls
  // for three bytes but two remain, so it is escaped alone, and \x80 then fails as a stray
  // continuation.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text, line feeds, tabs and other scripts", "a\tb\nc \u00e9 \u4e2d \U0001F600 \u200b",
       "a\tb\nc \u00e9 \u4e2d \U0001F600 \u200b"},
      {"a carriage return that would hide what comes before it",
       R"({"location":"Moscow",)"s + "\r" + R"(      "passenger_name":"T"})",
       R"({"location":"Moscow",\x0d      "passenger_name":"T"})"},
      {"screen clear and window title", "\x1b[2J\x1b]0;booked\x07", R"(\x1b[2J\x1b]0;booked\x07)"},
      {"nul, backspace, vertical tab, form feed, DEL", "a\0b\bc\vd\fe\x7f"s, R"(a\x00b\x08c\x0bd\x0ce\x7f)"},
      {"C1 controls, the 8-bit control sequence introducer included", "\u0085x\u009b2J\u0080\u009f",
       R"(\u{0085}x\u{009b}2J\u{0080}\u{009f})"},
      {"bidirectional overrides and isolates", "a\u202eb\u202ac\u2066d\u2069",
       R"(a\u{202e}b\u{202a}c\u{2066}d\u{2069})"},
      {"bytes that are not UTF-8", "\xff\xfe ok \x80", R"(\xff\xfe ok \x80)"},
      {"a sequence cut off at the end", "ab\xe2\x80", R"(ab\xe2\x80)"},
      {"an overlong form and a surrogate", "\xc0\xaf \xed\xa0\x80", R"(\xc0\xaf \xed\xa0\x80)"},
      {"a lead byte before plain text",
       "\xe2"
       "abc",
       R"(\xe2abc)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace ravo::examples::prints
