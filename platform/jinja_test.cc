/*
 * Checks the template engine from the outside, by comparing rendered text and complete error
 * messages with fixed expectations. Most cases are pairs of template text and expected text, run
 * by two helpers, one for successful renders and one for failures, over a single shared set of
 * variables. The remaining tests look at what a pair can't show: replacing statements, building
 * the process-wide environment once, keeping a failed build, and rendering from several threads.
 * Because replacements are refused once an environment has parsed something, tests that replace
 * statements do so on a new environment before rendering with it.
 */
#include "ravo/platform/jinja.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ravo/platform/task.h"

namespace ravo::jinjatest {

// Serves as the embedded part of Person. Templates reach its field straight from the outer record,
// so person.ID prints "p1" without naming Base.
struct Base {
  std::string ID;
};
RAVO_DESCRIBE(Base, RAVO_FIELD(ID))

struct Person : Base {
  // The variables are built by position: Person{{"p1"}, "Bo", 41, "admin"} fills ID, then Name,
  // Age and Role. Reordering these fields would break that initialisation.
  std::string Name;
  int Age = 0;
  std::string Role;
};
// Role gets a json name that differs from its declared name, so one case can read it both as
// person.role and as person.Role and expect "admin" twice.
RAVO_DESCRIBE(Person, RAVO_EMBED(Base), RAVO_FIELD(Name), RAVO_FIELD(Age), RAVO_FIELD(Role, R"(json:"role")"))

namespace {

using namespace std::chrono_literals;

// Returns the variables shared by the tests. Names such as missing, nope, x and y must stay out of
// the map, because cases use them as undefined names. The container types differ on purpose of
// coverage: list holds Any, nums holds int, counts is an unordered map and pp is a shared pointer,
// so changing one to match another drops a path through the type layer.
const std::map<std::string, Any>& Vars() {
  // Initialisation of a local static is thread-safe, which the concurrent rendering test needs
  // when its threads call this. The map is never deleted, so it stays valid until the process
  // ends.
  static const auto* vars = new std::map<std::string, Any>{
      {"name", "Ann"},
      {"n", 3},
      {"f", 2.5},
      {"yes", true},
      {"none", Any()},
      {"pad", "  x  "},
      {"cafe", "caf\xc3\xa9"},
      {"list", std::vector<Any>{"a", "b", "c"}},
      {"nums", std::vector<int>{3, 1, 2}},
      {"empty", std::vector<std::string>{}},
      {"m", std::map<std::string, Any>{{"k1", "v1"}, {"k2", 2}}},
      {"counts", std::unordered_map<std::string, int>{{"pear", 2}, {"apple", 1}}},
      {"person", Person{{"p1"}, "Bo", 41, "admin"}},
      {"pp", std::make_shared<Person>(Person{{"p2"}, "Cy", 7, "user"})},
      {"people", std::vector<Person>{{{"a"}, "Al", 1, ""}, {{"b"}, "Bea", 2, ""}}},
  };
  return *vars;
}

// Holds bare pointers, so the characters must outlive the case. Literals do; a text built at run
// time has to be kept in a named string first. In CheckAll `want` is the output, in CheckErrors
// the full error message.
struct Case {
  const char* text;
  const char* want;
};

// Expects each text to render to exactly `want`. A render that fails ends this table at once,
// since ASSERT returns from the helper, but the calling test carries on after it; a wrong output
// is recorded and the next case still runs.
void CheckAll(const JinjaEnvironment& env, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = env.Render("string", c.text, Vars());
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Expects each text to fail with exactly `want`. Render both parses and runs, so the same helper
// serves syntax errors and run-time errors. The template name "string" given here is the one that
// appears in the expected messages.
void CheckErrors(const JinjaEnvironment& env, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = env.Render("string", c.text, Vars());
    // The streamed part is evaluated only when the assertion fails, which is when the render
    // succeeded and r.value() exists.
    ASSERT_FALSE(r.ok()) << c.text << " rendered " << r.value();
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// Text is indexed by character, not by byte: cafe takes five bytes but has four characters, so
// cafe[-1] is the two-byte "\xc3\xa9" and cafe[1:3] is "af". Two string literals side by side
// join, which is why 'it''s' prints "its" without a quote.
TEST(Jinja, VariablesAndAccess) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello {{ name }}!", "Hello Ann!"},
      {"{{ n }} {{ f }} {{ yes }} {{ none }} [{{ missing }}]", "3 2.5 True None []"},
      {"{{ list }} {{ m }} {{ empty }}", "['a', 'b', 'c'] {'k1': 'v1', 'k2': 2} []"},
      {"{{ m.k1 }} {{ m['k2'] }} {{ m.nope }}|", "v1 2 |"},
      {"{{ list[0] }} {{ list[-1] }} {{ list.1 }} {{ list[1:] }} {{ list[::-1] }}",
       "a c b ['b', 'c'] ['c', 'b', 'a']"},
      {"{{ name[0] }} {{ cafe[-1] }} {{ cafe[1:3] }}", "A \xc3\xa9 af"},
      // Record fields by declared or json name, embedded records included; references followed.
      {"{{ person.Name }} {{ person.role }} {{ person.Role }} {{ person.ID }} {{ pp.Name }}",
       "Bo admin admin p1 Cy"},
      {"{{ people[1].Name }} {{ counts.apple }}", "Bea 1"},
      {"{{ 'it''s' }} {{ \"say \\\"hi\\\"\\n\" }}", "its say \"hi\"\n"},
  };
  CheckAll(env, cases);
}

// Integer division rounds down and the remainder follows it: -7 // 2 is -4, and -7 % 3 is 2
// because -7 = -3 * 3 + 2. The / operator gives a float even when it divides evenly, so 4 / 2
// prints "2.0". Comparisons chain: with n = 3, 1 < n < 2 is False, whereas reading it as (1 < n) <
// 2 would compare True with 2.
TEST(Jinja, Operators) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"{{ 1 + 2 }} {{ 'a' + 'b' }} {{ 'a' ~ 1 ~ none }} {{ [1] + [2] }}", "3 ab a1None [1, 2]"},
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 7 / 2 }} {{ 4 / 2 }}",
       "3 -4 1 2 1024 3.5 2.0"},
      {"{{ 0.1 + 0.2 }} {{ 1e20 * 10 }} {{ 1 / 3 }} {{ 0.00001 }}",
       "0.30000000000000004 1e+21 0.3333333333333333 1e-05"},
      {"{{ -n }} {{ n - 5 }} {{ n * f }} {{ '-' * 3 }} {{ 2 * [0] }}", "-3 -2 7.5 --- [0, 0]"},
      {"{{ 1 < 2 }} {{ n == 3.0 }} {{ name != 'Ann' }} {{ 'b' > 'a' }} {{ 1 < n < 5 }} {{ 1 < n < 2 }}",
       "True True False True True False"},
      {"{{ 'a' in 'cat' }} {{ 2 in nums }} {{ 'k1' in m }} {{ 9 not in nums }} {{ 'x' in missing }}",
       "True True True True False"},
      {"{{ not yes }} {{ yes and 'x' }} {{ none or 'd' }} {{ 0 or '' }}|", "False x d |"},
      {"{{ 'y' if yes else 'n' }} {{ 'y' if none else 'n' }} [{{ 'y' if none }}]", "y n []"},
      {"{{ [1, [2, 'x']] }} {{ (1, 2) }} {{ (1,) }} {{ {'a': 1, 'b': [true]} }}",
       "[1, [2, 'x']] (1, 2) (1,) {'a': 1, 'b': [True]}"},
      {"{{ list == ['a', 'b', 'c'] }} {{ m == {'k2': 2, 'k1': 'v1'} }}", "True True"},
      {"{{ range(3) | list }} {{ range(1, 7, 2) | list }} {{ range(3, 0, -1) | join }}",
       "[0, 1, 2] [1, 3, 5] 321"},
  };
  CheckAll(env, cases);
}

// Filters bind before the operators around them, so '42' | int + 1 is 42 + 1 = 43. Plain default
// replaces an undefined value but keeps an empty text; passing true as the second argument
// replaces the empty text too. Lengths count characters, giving 4 for cafe.
TEST(Jinja, Filters) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"{{ name | upper }} {{ name|lower }} {{ 'hello world' | capitalize }}", "ANN ann Hello world"},
      {"{{ list | length }} {{ name | length }} {{ cafe | length }} {{ m | count }} {{ missing | length }}",
       "3 3 4 2 0"},
      {"{{ missing | default('d') }} {{ name | default('d') }}", "d Ann"},
      {"[{{ '' | default('d') }}] [{{ '' | d('d', true) }}]", "[] [d]"},
      {"{{ list | join(', ') }} {{ nums | join }} {{ people | join('/', attribute='Name') }}",
       "a, b, c 312 Al/Bea"},
      {"[{{ pad | trim }}] [{{ '--x--' | trim('-') }}]", "[x] [x]"},
      {"{{ list | first }} {{ list | last }} {{ empty | first }}|", "a c |"},
      {"{{ pad | trim | upper }} {{ missing | default('x') | upper }}", "X X"},
      {"{{ 'a-b-c' | replace('-', '+') }} {{ '42' | int + 1 }} {{ 'x' | int }}", "a+b+c 43 0"},
      // A filter binds tighter than a sign: -3 | abs is (-3) | abs.
      {"{{ '2.5' | float }} {{ -3 | abs }} {{ (-3) | abs }}", "2.5 3 3"},
      {"{{ n | string ~ '!' }} {{ 'ab' | list }}", "3! ['a', 'b']"},
  };
  CheckAll(env, cases);
}

// A loop condition is applied before the loop variables are computed: nums is 3, 1, 2, the
// condition x > 1 leaves 3 and 2, and loop.length is therefore 2, giving "32 22 ". In the counter
// case each pass reads the outer c = 0 and prints 1, and the outer c is still 0 afterwards, hence
// "1110". An if block opens no such scope, so its set remains visible after endif.
TEST(Jinja, IfForSet) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}", "mid"},
      {"{% if missing %}x{% else %}no{% endif %}{% if empty %}x{% endif %}", "no"},
      {"{% for x in list %}{{ loop.index }}{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
       "1a,2b,3c"},
      {"{% for x in list %}{{ loop.index0 }}{{ loop.first }} {% endfor %}", "0True 1False 2False "},
      {"{% for x in list %}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.length }} {% endfor %}",
       "323 213 103 "},
      {"{% for x in list %}{{ loop.previtem }}{{ x }}{{ loop.nextitem }} {% endfor %}", "ab abc bc "},
      {"{% for x in empty %}x{% else %}none{% endfor %}", "none"},
      {"{% for x in missing %}x{% else %}none{% endfor %}", "none"},
      // Maps are visited in key order; items() gives key and value.
      {"{% for k in counts %}{{ k }} {% endfor %}", "apple pear "},
      {"{% for k, v in m.items() %}{{ k }}={{ v }};{% endfor %}", "k1=v1;k2=2;"},
      {"{% for x in nums if x > 1 %}{{ x }}{{ loop.length }} {% endfor %}", "32 22 "},
      {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ a }}{{ b }}{{ loop.index }} {% endfor %}{% endfor %}",
       "1x1 1y2 2x1 2y2 "},
      {"{% for p in people %}{{ p.Name }}:{{ p.Age }} {% endfor %}", "Al:1 Bea:2 "},
      {"{% set x = n * 2 %}{{ x }}{% set a, b = [1, 2] %}{{ a }}{{ b }}", "612"},
      // A set inside a loop stays inside it, and each iteration starts afresh.
      {"{% set c = 0 %}{% for i in range(3) %}{% set c = c + 1 %}{{ c }}{% endfor %}{{ c }}", "1110"},
      {"{% if yes %}{% set y = 'set in if' %}{% endif %}{{ y }}", "set in if"},
      {"{% set block %}<{{ name }}>{% endset %}{{ block | upper }}", "<ANN>"},
      {"{{ x is defined }} {{ name is defined }} {{ none is none }} {{ n is odd }}", "False True True True"},
      {"{{ 6 is divisibleby 3 }} {{ n is not string }} {{ m is mapping }}", "True True True"},
      {"{{ -3 is odd }} {{ 4.0 is even }} {{ 2.5 is odd }} {{ 2.5 is even }}", "True True False False"},
      {"{{ m.get('k1') }} {{ m.get('zz', 'dflt') }} {{ m.keys() | list }}", "v1 dflt ['k1', 'k2']"},
      {"{{ name.upper() }} {{ 'a,b'.split(',') }} {{ name.startswith('A') }}", "ANN ['a', 'b'] True"},
  };
  CheckAll(env, cases);
}

// A minus sign strips line ends as well as blanks, and on raw and endraw it also trims the literal
// text between them. A closing mark inside a string or an open bracket doesn't end the tag: '}}'
// prints as text, and the two braces that end the nested dict are read as part of the dict.
TEST(Jinja, WhitespaceCommentsAndRaw) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"a  {{- name -}}  \n b", "aAnnb"},
      {"<ul>\n  {%- for x in list %}\n  <li>{{ x }}</li>\n  {%- endfor %}\n</ul>",
       "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
      {"a {# a comment {{ x }} #}b {#- trimmed -#}  c", "a bc"},
      {"{% raw %}{{ not parsed }}{% if %}{% endraw %}", "{{ not parsed }}{% if %}"},
      {"x {%- raw -%}  {{ y }}  {%- endraw -%} z", "x{{ y }}z"},
      // One trailing newline is dropped; line ends read as "\n".
      {"line\n", "line"},
      {"line\n\n", "line\n"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"{{ '}}' }} {{ {'a': {'b': 1}} }}", "}} {'a': {'b': 1}}"},
  };
  CheckAll(env, cases);
}

TEST(Jinja, SyntaxErrors) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"{{ name | nope }}", "template: string:1: no filter named 'nope'"},
      {"{{ name is nope }}", "template: string:1: no test named 'nope'"},
      {"{% if x %}abc",
       "template: string:1: unexpected end of template, expected 'elif' or 'else' or 'endif'"},
      {"{% for x in y %}\n\n", "template: string:2: unexpected end of template, expected 'endfor' or 'else'"},
      {"{% macro m() %}{% endmacro %}", "template: string:1: encountered unknown tag 'macro'"},
      {"{% if x %}{% endfor %}{% endif %}",
       "template: string:1: encountered unknown tag 'endfor', expected 'elif' or 'else' or 'endif'"},
      {"{% endif %}", "template: string:1: encountered unknown tag 'endif'"},
      {"a\nb\n{{ }}", "template: string:3: expected an expression, got 'end of print statement'"},
      {"{{ 1 + }}", "template: string:1: unexpected 'end of print statement'"},
      {"{{ name", "template: string:1: unexpected end of template, expected 'end of print statement'"},
      {"{% if %}{% endif %}", "template: string:1: expected an expression, got 'end of statement block'"},
      {"{{ a b }}", "template: string:1: expected token 'end of print statement', got 'b'"},
      {"{# open", "template: string:1: missing end of comment tag"},
      {"{% raw %}open", "template: string:1: missing end of raw directive"},
      {"{{ (1 ] }}", "template: string:1: unexpected ']', expected ')'"},
      {"{{ 1 ) }}", "template: string:1: unexpected ')'"},
      {"{{ 'open }}", "template: string:1: unterminated string"},
      {"{{ a @ b }}", "template: string:1: unexpected char \"@\""},
      {"{% for x of y %}{% endfor %}", "template: string:1: expected token 'in', got 'of'"},
      {"{% set x %}", "template: string:1: unexpected end of template, expected 'endset'"},
  };
  CheckErrors(env, cases);
}

TEST(Jinja, RenderErrors) {
  JinjaEnvironment env;
  const std::vector<Case> cases = {
      {"{{ missing.attr }}", "template: string:1: 'missing' is undefined"},
      {"ok\n{{ m.nope.deeper }}", "template: string:2: 'dict object' has no attribute 'nope'"},
      {"{{ missing + 1 }}", "template: string:1: 'missing' is undefined"},
      {"{{ 1 + 'a' }}", "template: string:1: unsupported operand type(s) for +: 'int' and 'str'"},
      {"{{ 1 / 0 }}", "template: string:1: division by zero"},
      {"{{ 'a' < 1 }}", "template: string:1: '<' not supported between instances of 'str' and 'int'"},
      {"{{ n | length }}", "template: string:1: object of type 'int' has no len()"},
      {"{% for x in n %}{% endfor %}", "template: string:1: 'int' object is not iterable"},
      {"{{ n() }}", "template: string:1: 'int' object is not callable"},
      {"{{ nope() }}", "template: string:1: 'nope' is undefined"},
      {"{{ range(1000000) }}", "template: string:1: range too big: more than 100000 items"},
      {"{% set a, b = [1] %}", "template: string:1: not enough values to unpack (expected 2, got 1)"},
      {"{{ 1 in 2 }}", "template: string:1: argument of type 'int' is not iterable"},
      {"{{ 'ab' * 10000000 }}", "template: string:1: repetition too big: more than 1000000 items"},
  };
  CheckErrors(env, cases);
}

TEST(Jinja, ReachingStatementsExistAndCanBeReplaced) {
  JinjaEnvironment env;
  for (const char* kw : {"include", "extends", "from", "import", "if", "for", "set"}) {
    EXPECT_TRUE(env.KnowsStatement(kw)) << kw;
  }
  EXPECT_FALSE(env.KnowsStatement("macro"));
  // With no templates to load, every lookup fails at render time.
  const std::vector<Case> cases = {
      {"{% include 'header.txt' %}", "template not found: header.txt"},
      {"{% extends 'base' ~ '.txt' %}", "template not found: base.txt"},
      {"{% import 'macros' as m %}", "template not found: macros"},
      {"{% from 'macros' import a, b as c %}", "template not found: macros"},
  };
  CheckErrors(env, cases);
  const std::vector<Case> quiet = {
      {"a{% include 'x' ignore missing %}b", "ab"},
      {"{% if false %}{% include 'x' %}{% endif %}", ""},
  };
  CheckAll(env, quiet);

  // A replacement sees the raw tag when parsing, and the variables when run.
  JinjaEnvironment custom;
  // Filled by the replacement parser through a reference. One entry after the render shows that
  // the single tag was parsed once.
  std::vector<JinjaTag> seen;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the replacement
  // was accepted.
  ASSERT_FALSE(
      custom.ReplaceStatement("include", [&seen](const JinjaTag& tag) -> Result<JinjaStatementRender> {
        seen.push_back(tag);
        // Copied because the returned function runs later, at render time, when the tag passed to
        // the parser may be gone.
        std::string arg = tag.args;
        return JinjaStatementRender([arg](const std::map<std::string, Any>& vars) -> Result<std::string> {
          return "[" + arg + ":" + vars.at("name").String() + "]";
        });
      }));
  // The tag's minus signs remove both newlines, so "x" and "y" touch the printed text. The
  // arguments arrive with the double space after the keyword trimmed but with their quotes kept,
  // since the parser gets raw text.
  auto r = custom.Render("t", "x\n{%- include  'a.txt' with context -%}\ny", Vars());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "x['a.txt' with context:Ann]y");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].keyword, "include");
  EXPECT_EQ(seen[0].templateName, "t");
  EXPECT_EQ(seen[0].line, 2);

  // Only known keywords, and only before first use.
  EXPECT_EQ(
      custom
          .ReplaceStatement(
              "macro", [](const JinjaTag&) { return Result<JinjaStatementRender>(JinjaStatementRender()); })
          .message(),
      "statement \"macro\" is not known");
  // This depends on the render above having put the environment in use. The refusal for "macro"
  // was also asked for after that render yet says the keyword is not known, so the keyword is
  // looked up before the in-use state is considered.
  EXPECT_EQ(custom.DisableStatement("set", [](const JinjaTag&) { return Error::New("no"); }).message(),
            "statement \"set\" cannot be replaced: the environment is in use");
}

TEST(Jinja, SafeEnvironmentDisablesTheFourStatementsAtParse) {
  auto env = SafeJinjaEnvironment();
  ASSERT_TRUE(env.ok()) << env.error().message();
  const std::vector<Case> cases = {
      {"{% include 'x.txt' %}", "keyword[include] has been disabled"},
      {"{% extends 'base.txt' %}", "keyword[extends] has been disabled"},
      {"{% from 'm' import a %}", "keyword[from] has been disabled"},
      {"{% import 'm' as m %}", "keyword[import] has been disabled"},
      // At parse time: an untaken branch and whitespace control do not hide them.
      {"{% if false %}{% include 'x' %}{% endif %}", "keyword[include] has been disabled"},
      {"a\n  {%- import 'm' as m -%}  b", "keyword[import] has been disabled"},
  };
  for (const auto& c : cases) {
    // Parse alone is called, so an error here proves that the statement is rejected before
    // anything runs. The message has no "template: string:1:" prefix, because the error of a
    // replacement statement is passed on unchanged.
    auto parsed = (*env)->Parse("string", c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.want) << c.text;
  }
  // Everything else works as in the default environment.
  auto r = (*env)->Render("string", "{% for x in list %}{{ x | upper }}{% endfor %} {{ name }}", Vars());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "ABC Ann");
}

// Holds eight threads at a gate and releases them together, so that their calls to
// SafeJinjaEnvironment overlap as much as possible. They must all receive the same object.
TEST(Jinja, SafeEnvironmentIsCreatedOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<const JinjaEnvironment*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        // One condition variable serves both directions. This wakes the main thread to check the
        // count; waiting workers that wake too find `go` still false and sleep again.
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return go; });
      }
      auto env = SafeJinjaEnvironment();
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed,
      // and the joins below make the writes visible. A failed call leaves the slot null, which the
      // comparisons then catch.
      if (env.ok()) got[i] = env->get();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ready == kThreads; }));
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto* p : got) EXPECT_EQ(p, got[0]);
  // The count belongs to the whole process, so builds caused by other tests are included. It must
  // be 1 whichever test asked for the environment first.
  EXPECT_EQ(jinja_internal::SafeEnvironmentBuilds(), 1);
  EXPECT_EQ(SafeJinjaEnvironment()->get(), got[0]);
}

// Uses an OnceEnvironment of its own, so the forced failure can't affect the process-wide
// environment that other tests use. The build function parses a text first, which makes the
// replacement of "include" fail, and the counter shows that the second Get didn't build again.
TEST(Jinja, FailedInitialisationStaysFailed) {
  std::atomic<int> builds{0};
  jinja_internal::OnceEnvironment once([&builds]() -> jinja_internal::EnvironmentResult {
    ++builds;
    auto env = std::make_shared<JinjaEnvironment>();
    (void)env->Parse("string", "in use");  // replacements are refused from now on
    if (Error err = jinja_internal::DisableTemplateReach(*env)) return err;
    return std::shared_ptr<const JinjaEnvironment>(env);
  });
  auto first = once.Get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(),
            "init jinja env fail: statement \"include\" cannot be replaced: the environment is in use");
  auto second = once.Get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first.error());  // the very same error value
  EXPECT_EQ(builds.load(), 1);
}

// Tries limits from both sides: 100 if blocks and 49 brackets must work, 101 blocks and 51
// brackets must fail. Later cases reach great depth without nested blocks or brackets, through
// operator chains and through values.
TEST(Jinja, NestingIsBounded) {
  auto ifs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{% if true %}";
    s += "x";
    for (int i = 0; i < n; ++i) s += "{% endif %}";
    return s;
  };
  auto parens = [](int n) { return "{{ " + std::string(n, '(') + "1" + std::string(n, ')') + " }}"; };
  auto lists = [](int n) { return "{{ " + std::string(n, '[') + std::string(n, ']') + " }}"; };

  // The deepest accepted text parses and renders on a pool thread's small stack.
  struct Out {
    // The results start as errors, so a slot the task never filled fails its ok() check instead of
    // passing unnoticed.
    Result<std::string> ifs = Error::New("not run"), parens = Error::New("not run"),
                        lists = Error::New("not run");
  };
  // The task copies this pointer and the one to the environment, so both objects last as long as
  // either side holds them.
  auto out = std::make_shared<Out>();
  auto env = std::make_shared<JinjaEnvironment>();
  WaitGroup wg;
  // Must come before Go: with the count still at zero, the wait could return before the task had
  // stored anything.
  wg.Add();
  EXPECT_FALSE(Go([&wg, out, env, a = ifs(100), b = parens(49), c = lists(49)] {
    out->ifs = env->Render("string", a, {});
    out->parens = env->Render("string", b, {});
    out->lists = env->Render("string", c, {});
    wg.Done();
  }));
  // The results are read only after this succeeds, since until Done is called the pool thread may
  // still be writing them.
  ASSERT_TRUE(wg.WaitFor(10s));
  ASSERT_TRUE(out->ifs.ok()) << out->ifs.error().message();
  EXPECT_EQ(*out->ifs, "x");
  ASSERT_TRUE(out->parens.ok()) << out->parens.error().message();
  EXPECT_EQ(*out->parens, "1");
  ASSERT_TRUE(out->lists.ok()) << out->lists.error().message();

  // Kept in named strings because Case stores only pointers; c_str() of a temporary would dangle
  // by the time the cases run.
  const std::string too_many_ifs = ifs(101), too_many_parens = parens(51);
  const std::vector<Case> cases = {
      {too_many_ifs.c_str(), "template: string:1: blocks nested too deeply"},
      {too_many_parens.c_str(), "template: string:1: expression nested too deeply"},
  };
  CheckErrors(*env, cases);
  // Long operator chains make deep trees too.
  std::string chain = "{{ 1";
  // Each addition takes the whole sum so far as its left operand, so 150 of them make a tree about
  // 150 nodes deep, beyond the limit of 100, without a single bracket.
  for (int i = 0; i < 150; ++i) chain += " + 1";
  EXPECT_EQ(env->Render("string", chain + " }}", {}).error().message(),
            "template: string:1: expression nested too deeply");
  std::string nots = "{{ " + std::string(4000, ' ');
  for (int i = 0; i < 1000; ++i) nots += "not ";
  EXPECT_FALSE(env->Render("string", nots + "1 }}", {}).ok());
  // Values built up statement by statement are bounded as well.
  std::string sets = "{% set x = 1 %}";
  // Each statement wraps the previous value in one more list. The expressions stay shallow, so the
  // depth of 150 exists only in the value and has to be caught by the limit of 100 containers.
  for (int i = 0; i < 150; ++i) sets += "{% set x = [x] %}";
  EXPECT_EQ(env->Render("string", sets + "{{ x }}", {}).error().message(),
            "template: string:1: value nested too deeply");
  // Hostile depth fails instead of exhausting the stack.
  EXPECT_FALSE(env->Render("string", ifs(20000), {}).ok());
  EXPECT_FALSE(env->Render("string", parens(20000), {}).ok());
  EXPECT_FALSE(env->Render("string", lists(20000), {}).ok());
}

// Hostile text ends with an error instead of running for ever or exhausting
// memory: the work of one render and the size of its values are bounded.
TEST(Jinja, WorkAndSizeAreBounded) {
  std::string doubling = "{% set x = 'ab' %}";
  // The text starts at 2 bytes and doubles: after 23 statements it is exactly 16777216 bytes,
  // which is still allowed, and the 24th goes over. The version with ~ grows in the same way
  // through the other joining operator.
  for (int i = 0; i < 30; ++i) doubling += "{% set x = x + x %}";
  std::string tilde = "{% set x = 'ab' %}";
  for (int i = 0; i < 30; ++i) tilde += "{% set x = x ~ x %}";
  std::string lists = "{% set x = [1] %}";
  // Length doubles from 1, so the 20th statement would give 1048576 items and is the first above
  // 1000000.
  for (int i = 0; i < 30; ++i) lists += "{% set x = x + x %}";
  std::string shared = "{% set x = [1] %}";
  // Every list here has two items and the nesting reaches only 31, so neither the length nor the
  // depth limit applies. The printed form would contain 2 to the power 30 ones, which is why the
  // expected error concerns text size.
  for (int i = 0; i < 30; ++i) shared += "{% set x = [x, x] %}";
  // Owns its text, unlike Case, because several of these templates are built at run time.
  struct Bad {
    std::string text;
    const char* want;
  };
  // Each case has to hit its own limit first. In the nested loops both ranges are within 100000
  // items, but together they ask for ten billion passes. In the last case each pass prints 1000
  // bytes, so the output limit is crossed on pass 16778, long before a million steps.
  const std::vector<Bad> cases = {
      {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
       "template: string:1: too much work: more than 1000000 steps"},
      {doubling, "template: string:1: text too large: more than 16777216 bytes"},
      {tilde, "template: string:1: text too large: more than 16777216 bytes"},
      {lists, "template: string:1: list too long: more than 1000000 items"},
      {shared + "{{ x }}", "template: string:1: text too large: more than 16777216 bytes"},
      {"{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}",
       "template: string:1: output too large: more than 16777216 bytes"},
  };
  JinjaEnvironment env;
  for (const auto& c : cases) {
    auto r = env.Render("string", c.text, Vars());
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 60);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Stepping past the last item must not wrap around: in the fourth case the value after
// 4611686018427387904 would be 9223372036854775808, one more than a 64-bit integer holds. The
// smallest integer is written as -9223372036854775807 - 1 because its digits without the sign
// don't fit an integer literal.
TEST(Jinja, RangeAtTheEdgesOfIntegers) {
  JinjaEnvironment env;
  CheckAll(env, {
                    {"{{ range(9223372036854775806, 9223372036854775807) | list }}", "[9223372036854775806]"},
                    {"{{ range(9223372036854775807, 9223372036854775806, -1) | list }}",
                     "[9223372036854775807]"},
                    {"{{ range(-9223372036854775807 - 1, -9223372036854775807) | list }}",
                     "[-9223372036854775808]"},
                    {"{{ range(0, 9223372036854775807, 4611686018427387904) | list }}",
                     "[0, 4611686018427387904]"},
                    {"{{ range(9223372036854775807, -9223372036854775807 - 1, -9223372036854775807) | list }}",
                     "[9223372036854775807, 0, -9223372036854775807]"},
                });
  // The distance between these bounds exceeds the signed 64-bit range, so an item count that
  // wrapped could look small and slip under the limit.
  CheckErrors(env, {{"{{ range(-9223372036854775807 - 1, 9223372036854775807) | list }}",
                     "template: string:1: range too big: more than 100000 items"}});
}

TEST(Jinja, ParsedTemplateRendersConcurrently) {
  JinjaEnvironment env;
  auto t = env.Parse("string", "{% for x in list %}{{ loop.index }}{{ x }}{% endfor %}-{{ name | upper }}");
  ASSERT_TRUE(t.ok());
  // The copy shares the same immutable tree with the original, and the four threads run this one
  // object without a lock.
  const JinjaTemplate tmpl = *t;
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each thread stores into its own element. A failed run stores "error", which then shows up
      // as a mismatch in the comparison after the joins.
      for (int k = 0; k < 50; ++k) outs[i] = tmpl.Execute(Vars()).value_or("error");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "1a2b3c-ANN");
}

}  // namespace
}  // namespace ravo::jinjatest
