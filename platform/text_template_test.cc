/*
 * Runs small template texts through the engine and compares what comes back, output or error
 * message, with literal strings. Tests of rendering share one read-only map of variables and
 * mostly go through one checking helper, which parses and executes in a single call. Tests of
 * failures read the error message directly: parse errors need no data, while execution errors
 * depend on what the shared map holds and lacks. The last groups push on the limits for nesting,
 * work, text size and number formatting, then run one parsed template from several threads.
 */
#include "ravo/platform/text_template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ravo/platform/task.h"

namespace ravo::tttest {

struct Base {
  std::string ID;
};
// Base is embedded in Person below, so the templates can reach ID as a step directly on a person:
// .person.ID gives "p1".
RAVO_DESCRIBE(Base, RAVO_FIELD(ID))

struct Person : Base {
  std::string Name;
  int Age = 0;
  std::string secret;
};
// The hidden field is still part of the description: it takes its place when the whole record is
// printed, yet naming it in a template is an execution error. Both behaviours have cases below.
RAVO_DESCRIBE(Person, RAVO_EMBED(Base), RAVO_FIELD(Name), RAVO_FIELD(Age), RAVO_HIDDEN(secret))

namespace {

// Built once on first use and never destroyed, so the reference stays valid until the process
// ends. Initialisation of a function-local static is thread-safe, and callers only read the map,
// which lets the concurrent test share it. The keys "x" and "absent" must stay out of it, because
// tests rely on their being missing; "none" is different, being present with an empty value.
const std::map<std::string, Any>& Vars() {
  static const auto* vars = new std::map<std::string, Any>{
      {"name", "Ann"},
      {"n", 3},
      {"zero", 0},
      {"empty", ""},
      {"yes", true},
      {"no", false},
      {"f", 2.5},
      {"none", Any()},
      {"list", std::vector<Any>{"a", "b", "c"}},
      {"nolist", std::vector<std::string>{}},
      {"m", std::map<std::string, Any>{{"k1", "v1"}, {"k2", std::map<std::string, Any>{{"deep", 7}}}}},
      {"counts", std::unordered_map<std::string, int>{{"pear", 2}, {"apple", 1}, {"fig", 3}}},
      {"person", Person{{"p1"}, "Bo", 41, "hush"}},
      {"pp", std::make_shared<Person>(Person{{"p2"}, "Cy", 7, ""})},
      {"nilp", std::shared_ptr<Person>()},
  };
  return *vars;
}

// A template and the exact text expected from it: the output in the rendering tests, the whole
// error message in ParseErrors.
struct Case {
  const char* text;
  const char* want;
};

// A failed ASSERT returns from this helper only, so the caller's loop goes on to its next case; it
// also keeps the result from being dereferenced when there is no value. The template text is added
// to each failure because the reported line is always one in here.
void Check(const Case& c, bool missingKeyError) {
  auto r = ExecuteTextTemplate("template", c.text, Vars(), missingKeyError);
  ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
  EXPECT_EQ(*r, c.want) << c.text;
}

// The constants show how each spelling is read: 017 is octal and prints 15, 'a' prints its
// character code 97, and the raw text in backquotes keeps its backslash. Printing .pp follows the
// reference and gives "{{p2} Cy 7 }": the inner braces are the embedded Base, and the space before
// the last brace precedes the empty hidden field.
TEST(TextTemplate, FillsFieldsAndKeys) {
  const Case cases[] = {
      {"", ""},
      {"plain text, no actions", "plain text, no actions"},
      {"Hi {{.name}}!", "Hi Ann!"},
      {"{{.n}} {{.f}} {{.yes}} {{.list}}", "3 2.5 true [a b c]"},
      {"{{.m.k1}} {{.m.k2.deep}}", "v1 7"},
      // Record fields by declared name, embedded ones included; references are followed.
      {"{{.person.Name}} {{.person.Age}} {{.person.ID}} {{.pp.Name}} {{.pp.ID}}", "Bo 41 p1 Cy p2"},
      {"{{with .person}}{{.Name}}{{end}}", "Bo"},
      {"{{.pp}}", "{{p2} Cy 7 }"},
      {"{{.nilp}}", "<nil>"},
      // Constants.
      {"{{1}} {{-2}} {{1.5}} {{1e3}} {{0x1F}} {{017}} {{'a'}} {{\"q\\tq\"}} {{`r\\n`}} {{true}}",
       "1 -2 1.5 1000 31 15 97 q\tq r\\n true"},
  };
  for (const auto& c : cases) Check(c, true);
}

// A marker eats newlines and tabs as well as spaces, but only on its own side: "a {{.name -}} \n\t
// b" keeps the space after "a" and loses everything up to "b".
TEST(TextTemplate, TrimMarkersAndComments) {
  const Case cases[] = {
      {"a  {{- .name -}}  \n b", "aAnnb"},
      {"a {{- .name}} b", "aAnn b"},
      {"a {{.name -}} \n\t b", "a Annb"},
      // A minus without a space beside it is a number.
      {"{{-3}}", "-3"},
      {"a{{/* note */}}b", "ab"},
      {"a \n{{- /* note */ -}}\n b", "ab"},
      {"x{{/* multi\nline */}}y", "xy"},
  };
  for (const auto& c : cases) Check(c, true);
}

// These run with missing-key errors on, so .none shows that a present key holding nothing is
// simply false and not an error. In the else-if chain .zero and .empty are both false and .n is 3,
// hence "c".
TEST(TextTemplate, IfTruthiness) {
  const Case cases[] = {
      {"{{if .n}}T{{else}}F{{end}}", "T"},
      {"{{if .zero}}T{{else}}F{{end}}", "F"},
      {"{{if .empty}}T{{else}}F{{end}}", "F"},
      {"{{if .no}}T{{else}}F{{end}}", "F"},
      {"{{if .none}}T{{else}}F{{end}}", "F"},
      {"{{if .nolist}}T{{else}}F{{end}}", "F"},
      {"{{if .list}}T{{else}}F{{end}}", "T"},
      {"{{if .m}}T{{else}}F{{end}}", "T"},
      {"{{if .person}}T{{else}}F{{end}}", "T"},
      {"{{if .nilp}}T{{else}}F{{end}}", "F"},
      {"{{if .f}}T{{end}}", "T"},
      {"{{if .zero}}a{{else if .empty}}b{{else if .n}}c{{else}}d{{end}}", "c"},
      {"{{if .zero}}a{{else if .empty}}b{{end}}", ""},
      {"{{with .empty}}x{{else with .name}}{{.}}{{end}}", "Ann"},
      {"{{with .zero}}x{{else}}none{{end}}", "none"},
  };
  for (const auto& c : cases) Check(c, true);
}

// With a single range variable it receives the element, not the index, so the list gives "abc"
// rather than "012". When the inner range over $.nolist is empty, its else branch still sees the
// outer dot, which is why each element appears in parentheses.
TEST(TextTemplate, Range) {
  const Case cases[] = {
      {"{{range .list}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range .nolist}}x{{else}}empty{{end}}", "empty"},
      {"{{range .none}}x{{else}}nothing{{end}}", "nothing"},
      // Maps are visited in key order, whatever the container's own order.
      {"{{range $k, $v := .counts}}{{$k}}={{$v}};{{end}}", "apple=1;fig=3;pear=2;"},
      {"{{range .m}}{{.}};{{end}}", "v1;map[deep:7];"},
      {"{{range $i, $e := .list}}{{$i}}{{$e}}{{end}}", "0a1b2c"},
      {"{{range $e := .list}}{{$e}}{{end}}", "abc"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range .list}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{range .list}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      // The dot inside is the element; $ is still the data.
      {"{{range .list}}{{$.name}}{{end}}", "AnnAnnAnn"},
      {"{{range .list}}{{range $.nolist}}{{else}}({{.}}){{end}}{{end}}", "(a)(b)(c)"},
  };
  for (const auto& c : cases) Check(c, true);
}

// The functions and and or return one of their operands, not a boolean: and of 3 and 0 gives 0, or
// of 0, "" and "Ann" gives "Ann". With several operands eq compares the first with each of the
// others, so 3 against 1, 2, 3 is true. A piped value becomes the last argument. print puts a
// space only between two operands that are both not strings, giving "1 2a3", while println
// separates them all.
TEST(TextTemplate, VariablesAndFunctions) {
  const Case cases[] = {
      {"{{$x := .name}}{{$x}}{{$x = \"Bo\"}}{{$x}}", "AnnBo"},
      {"{{$p := .person}}{{$p.Name}}", "Bo"},
      {"{{if .n}}{{$x := 1}}{{$x}}{{end}}", "1"},
      {"{{len .list}} {{len .name}} {{len .m}}", "3 3 2"},
      {"{{index .list 1}} {{index .m \"k1\"}} {{index .m \"k2\" \"deep\"}}", "b v1 7"},
      {"{{eq .n 3}} {{eq .n 1 2 3}} {{ne .name \"Ann\"}}", "true true false"},
      {"{{lt .n 4}} {{le .n 3}} {{gt .f 3.0}} {{ge .name \"A\"}}", "true true false true"},
      {"{{and .n .zero}} {{and .n .name}} {{or .zero .empty .name}} {{not .n}}", "0 Ann Ann false"},
      {"{{.name | printf \"%q\"}} {{printf \"%d-%s\" .n .name}}", "\"Ann\" 3-Ann"},
      {"{{print 1 2 \"a\" 3}}|{{println .n .name}}|", "1 2a3|3 Ann\n|"},
      {"{{if and (eq .n 3) (not .zero)}}ok{{end}}", "ok"},
      {"{{(index .list 0)}} {{(.m).k1}}", "a v1"},
      {"{{.list | len}}", "3"},
  };
  for (const auto& c : cases) Check(c, true);
}

TEST(TextTemplate, MissingKeys) {
  // Without missing-key errors an absent key is "no value".
  const Case lenient[] = {
      {"[{{.x}}]", "[<no value>]"},
      // Present, but holding nothing.
      {"[{{.none}}]", "[<no value>]"},
      {"[{{.x.y}}]", "[<no value>]"},
      {"{{if .x}}T{{else}}F{{end}}", "F"},
      {"{{print .x}}", "<nil>"},
  };
  for (const auto& c : lenient) Check(c, false);

  // A failing template and its complete message, position included.
  struct ErrCase {
    const char* text;
    const char* want;
  };
  // The column is that of the failing step, not of the action. In the second case two spaces, the
  // nine bytes of {{.name}}, one space and "{{" come first, so .x is at 14. In {{.m.nope}} the
  // step .nope starts at 4, although the quoted expression is the whole chain.
  const ErrCase strict[] = {
      {"{{.x}}", R"(template: template:1:2: executing "template" at <.x>: map has no entry for key "x")"},
      {"line one\n  {{.name}} {{.x}}",
       R"(template: template:2:14: executing "template" at <.x>: map has no entry for key "x")"},
      {"{{.m.nope}}",
       R"(template: template:1:4: executing "template" at <.m.nope>: map has no entry for key "nope")"},
      {"{{if .x}}{{end}}",
       R"(template: template:1:5: executing "template" at <.x>: map has no entry for key "x")"},
  };
  for (const auto& c : strict) {
    auto r = ExecuteTextTemplate("template", c.text, Vars(), true);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A present key holding nothing is not missing.
  Check({"[{{.none}}]", "[<no value>]"}, true);
}

TEST(TextTemplate, ExecutionErrors) {
  struct ErrCase {
    const char* text;
    // Leaving the column out keeps these cases about the reason; MissingKeys pins exact columns.
    const char* want;  // after "template: t:1:<col>: executing "t" at "
  };
  const ErrCase cases[] = {
      {"{{.name.y}}", "<.name.y>: can't evaluate field y in type interface {}"},
      {"{{.n.y}}", "<.n.y>: can't evaluate field y in type interface {}"},
      {"{{.person.Nope}}", "<.person.Nope>: can't evaluate field Nope in type interface {}"},
      {"{{.person.secret}}", "<.person.secret>: secret is an unexported field of struct type interface {}"},
      {"{{.nilp.Name}}", "<.nilp.Name>: nil pointer evaluating interface {}.Name"},
      {"{{range .name}}{{end}}", "<{{range .name}}{{end}}>: range can't iterate over Ann"},
      {"{{index .list 5}}", "<index>: error calling index: index out of range: 5"},
      {"{{index .n 0}}", "<index>: error calling index: can't index item of type int"},
      {"{{eq .n \"a\"}}", "<eq>: error calling eq: incompatible types for comparison"},
      {"{{lt .list 1}}", "<lt>: error calling lt: invalid type for comparison"},
      {"{{len .n}}", "<len>: error calling len: len of type int"},
      {"{{len}}", "<len>: wrong number of args for len: want 1 got 0"},
      {"{{and}}", "<and>: wrong number of args for and: want at least 1 got 0"},
      {"{{printf .n}}", "<printf>: wrong type for value; expected string; got int"},
      {"{{.name 1}}", "<.name>: name is not a method but has arguments"},
      {"{{1 2}}", "<1>: can't give argument to non-function 1"},
      {"{{nil}}", "<nil>: nil is not a command"},
  };
  for (const auto& c : cases) {
    auto r = ExecuteTextTemplate("t", c.text, Vars(), true);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& msg = r.error().message();
    // The prefix "template: t:1:" is 14 characters long.
    EXPECT_EQ(msg.substr(0, 14), "template: t:1:") << msg;
    EXPECT_NE(msg.find(std::string("executing \"t\" at ") + c.want), std::string::npos)
        << c.text << " -> " << msg;
  }
}

TEST(TextTemplate, ParseErrors) {
  const Case cases[] = {
      {"{{if .x}}abc", "template: t:1: unexpected EOF"},
      {"{{range .x}}a\nb", "template: t:2: unexpected EOF"},
      {"a{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if .x}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{foo .x}}", R"(template: t:1: function "foo" not defined)"},
      {"{{.x | html}}", R"(template: t:1: function "html" not defined)"},
      {"{{.x", "template: t:1: unclosed action"},
      {"{{.x\n\n", "template: t:3: unclosed action started at t:1"},
      {"a\n{{$y}}", R"(template: t:2: undefined variable "$y")"},
      {"{{if 1}}{{$v := 1}}{{end}}{{$v}}", R"(template: t:1: undefined variable "$v")"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{/* c */ .x}}", "template: t:1: comment ends before closing delimiter"},
      {"{{template \"x\"}}", "template: t:1: {{template}} is not supported"},
      {"{{define \"x\"}}{{end}}", "template: t:1: {{define}} is not supported"},
      {"{{.x | 3}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{1)}}", "template: t:1: unexpected right paren"},
      {"{{.x \"a}}", "template: t:1: unterminated quoted string"},
      {"{{3x}}", R"(template: t:1: bad number syntax: "3x")"},
      {"{{.x@}}", "template: t:1: bad character U+0040 '@'"},
      {"{{#}}", R"(template: t:1: unexpected "#" in command)"},
      {"{{\x01}}", "template: t:1: unrecognized character in action: U+0001"},
      {"{{true.x}}", R"(template: t:1: unexpected . after term "true")"},
      {"{{\"\\q\"}}", "template: t:1: invalid syntax"},
      {"{{.x}} {{end 1}}", R"(template: t:1: unexpected "1" in end)"},
      {"{{range $i, $j, $k := .x}}{{end}}", "template: t:1: too many declarations in range"},
  };
  for (const auto& c : cases) {
    auto r = ParseTextTemplate("t", c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(TextTemplate, NestingIsBounded) {
  auto nested_ifs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{{if 1}}";
    s += "x";
    for (int i = 0; i < n; ++i) s += "{{end}}";
    return s;
  };
  // For n = 2 this gives "{{((1))}}".
  auto nested_parens = [](int n) { return "{{" + std::string(n, '(') + "1" + std::string(n, ')') + "}}"; };

  // The deepest accepted text parses and runs on a pool thread's small stack.
  auto ok_ifs = std::make_shared<Result<std::string>>(Error::New("not run"));
  // Both results start as errors, so a task that never stored its output would be reported as "not
  // run".
  auto ok_parens = std::make_shared<Result<std::string>>(Error::New("not run"));
  WaitGroup wg;
  wg.Add();
  std::string ifs = nested_ifs(100), parens = nested_parens(100);
  EXPECT_FALSE(Go([&wg, ok_ifs, ok_parens, ifs, parens] {
    *ok_ifs = ExecuteTextTemplate("t", ifs, {}, true);
    *ok_parens = ExecuteTextTemplate("t", parens, {}, true);
    // Done comes after both results are stored, so the test reads them only once they are
    // complete.
    wg.Done();
  }));
  // The time limit turns a hang into a failure, and the results are not looked at unless the wait
  // succeeds.
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(ok_ifs->ok()) << ok_ifs->error().message();
  EXPECT_EQ(**ok_ifs, "x");
  ASSERT_TRUE(ok_parens->ok()) << ok_parens->error().message();
  EXPECT_EQ(**ok_parens, "1");

  // One level more than the texts accepted above, which fixes the limit at exactly 100 for blocks
  // and for parentheses.
  EXPECT_EQ(ParseTextTemplate("t", nested_ifs(101)).error().message(),
            "template: t:1: max nesting depth exceeded");
  EXPECT_EQ(ParseTextTemplate("t", nested_parens(101)).error().message(),
            "template: t:1: max expression depth exceeded");
  // Hostile depth fails the same way instead of exhausting the stack.
  EXPECT_FALSE(ParseTextTemplate("t", nested_ifs(20000)).ok());
  EXPECT_FALSE(ParseTextTemplate("t", nested_parens(20000)).ok());
}

// Hostile text ends with an error instead of running for ever or exhausting
// memory: the work of one execution and the size of its texts are bounded.
TEST(TextTemplate, WorkAndSizeAreBounded) {
  // $x starts with 2 bytes and doubles at each step. After 23 steps it holds 16777216 bytes,
  // exactly the limit, so step 24 must fail; unchecked, 40 steps would ask for 2 to the power 41
  // bytes.
  std::string doubling = "{{$x := \"ab\"}}";
  for (int i = 0; i < 40; ++i) doubling += "{{$x = printf \"%s%s\" $x $x}}";
  struct Bad {
    std::string text;
    const char* want;  // part of the message
  };
  // The first two cases print nothing, so only the step count can stop them. The third writes 10
  // bytes per iteration and passes the output limit at iteration 1677722, before its steps run
  // out.
  const std::vector<Bad> cases = {
      {"{{range 9223372036854775807}}{{end}}", "too much work: more than 10000000 steps"},
      {"{{range 100000}}{{range 100000}}{{end}}{{end}}", "too much work"},
      {"{{range 4000000}}xxxxxxxxxx{{end}}", "output too large: more than 16777216 bytes"},
      {doubling, "text too large: more than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ExecuteTextTemplate("t", c.text, {}, true);
    // The doubling text is long, so only its start is shown on failure.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 60);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().message().rfind("template: t:1:", 0), 0u) << r.error().message();
  }
  // Work below the bounds is untouched.
  auto r = ExecuteTextTemplate("t", "{{range 1000}}{{range 1000}}{{end}}{{end}}{{printf \"%.3f\" 1.5}}", {}, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The nested ranges make a million inner iterations, a tenth of the step limit or more, and
  // write nothing, so the output is the printf text alone.
  EXPECT_EQ(*r, "1.500");
}

// The first number is the smallest 64-bit integer; its magnitude does not fit the signed type, so
// the hexadecimal digits cannot come from plain negation. The oversized precision is reported in
// the output as BADPREC, and the number then has the default six decimals.
TEST(TextTemplate, PrintfExtremes) {
  const std::vector<Case> cases = {
      {"{{printf \"%x\" -9223372036854775808}}", "-8000000000000000"},
      {"{{printf \"%x\" -255}}", "-ff"},
      {"{{printf \"%.99999999999f\" 1.5}}", "%!(BADPREC)1.500000"},
  };
  for (const auto& c : cases) Check(c, true);
  // An absent value for a number verb.
  Check({"{{printf \"%d\" .absent}}", "<nil>"}, false);
  // A long fixed-point text is written whole, not cut at a buffer's end.
  auto r = ExecuteTextTemplate("t", "{{printf \"%.300f\" 1e300}}", {}, true);
  ASSERT_TRUE(r.ok());
  // 1e300 has 301 digits before the point, then come the point and 300 decimals: 602 bytes in all.
  EXPECT_EQ(r->size(), 301u + 1 + 300);
}

TEST(TextTemplate, ParsedTemplateRunsConcurrently) {
  auto t = ParseTextTemplate("t", "{{range .list}}{{.}}{{end}}-{{.name}}");
  ASSERT_TRUE(t.ok());
  // The copy shares the parsed tree with the original, and all threads execute this one object.
  const TextTemplate tmpl = *t;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so no element moves and each thread writes only its own slot.
  std::vector<std::string> outs(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes i while earlier threads are running.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) outs[i] = tmpl.Execute(Vars(), true).value_or("error");
    });
  }
  // Joining first makes the outputs complete before they are read; destroying a thread that is
  // still joinable would end the program.
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "abc-Ann");
  EXPECT_EQ(tmpl.name(), "t");
}

}  // namespace
}  // namespace ravo::tttest
