// Jinja2 templates.
//
//   JinjaEnvironment env;
//   auto out = env.Render("string", "{% for x in items %}{{ x | upper }}{% endfor %}",
//                         {{"items", std::vector<std::string>{"a", "b"}}});
//     -> "AB"
//
// What the engine understands (its default configuration: no auto-escaping,
// no block trimming, one trailing newline of the text removed, "\r\n" and
// "\r" read as "\n"):
//
//   {{ expr }}   prints the value: texts as they are, None as "None", booleans
//                as "True"/"False", lists and dicts in their literal form,
//                records in their default printed form (FormatValue); an
//                undefined value prints as nothing
//   {# ... #}    comments
//   {%- -%} {{- -}} {#- -#}   remove the white space before / after the tag
//   {% raw %}...{% endraw %}  literal text
//   {% if e %}..{% elif e %}..{% else %}..{% endif %}
//   {% for x in e %}..{% else %}..{% endfor %}   (else when nothing was
//                visited); "for k, v in d.items()", "for x in e if cond";
//                `loop.index`, `index0`, `revindex`, `revindex0`, `first`,
//                `last`, `length`, `previtem`, `nextitem`; a fresh scope per
//                iteration, so "set" inside a loop stays inside it
//   {% set x = e %}, {% set a, b = e %}, {% set x %}..{% endset %}
//   {% include %} {% extends %} {% import %} {% from %}   known statements that
//                look the template up; no templates are loadable, so they fail
//                with "template not found: <name>" ("include ... ignore
//                missing" prints nothing). They exist to be replaced.
//
// Expressions: variables; `a.b`, `a["k"]`, `a[0]`, `a[-1]`, `a[1:3]`; text,
// integer (64-bit; an overflow gives a float), float, list, tuple, dict and
// true/false/none literals; + - * / // % ** on numbers (+ also joins texts
// and lists, * repeats them), ~ (joins as text), == != < > <= >=, in and not
// in, and / or / not, `x if c else y`; filters `upper`, `lower`, `length`
// (`count`), `default(x, boolean=false)` (`d`), `join(sep, attribute=none)`,
// `trim`, `first`, `last`, `list`, `string`, `int`, `float`, `abs`,
// `replace(old, new)`, `capitalize`; tests `defined`, `undefined`, `none`,
// `boolean`, `number`, `integer`, `float`, `string`, `mapping`, `iterable`,
// `sequence`, `even`, `odd`, `divisibleby(n)`, `true`, `false`; `range(n)`,
// `range(a, b[, step])` (at most 100000 items); dict methods `items()`,
// `keys()`, `values()`, `get(k[, default])` and text methods `upper()`,
// `lower()`, `strip()`, `startswith(s)`, `endswith(s)`, `split([sep])`,
// `replace(a, b)`.
//
// Variables come from the map given to Render; values are read through the
// type layer (map entries by key, record fields by declared or json name,
// list elements, references followed). An unknown name is undefined: it
// prints as nothing, is false, iterates as empty and takes a `default`; using
// it in arithmetic, or reading an attribute of it, fails ("'x' is undefined").
// Text case changes are ASCII only.
//
// Errors read "template: <name>:<line>: <reason>", for both parsing and
// rendering; the errors of replacement statements and the failed template
// lookups above are passed on as they are. An unknown filter or test fails
// when the template is parsed. Nesting is limited (100 blocks, 50 levels of
// brackets, expressions 100 nodes deep, values 100 containers deep), and so
// are ranges and repetitions, so hostile text cannot exhaust the stack or the
// memory in one step. A render is bounded as a whole too: at most 1,000,000
// statements and loop iterations ("too much work: ..."), no text value or
// output above 16 MiB ("text too large: ...", "output too large: ..."), no
// list above 1,000,000 items; running out of memory is an error as well.
//
// Statements are looked up in the environment's table by their keyword. A
// statement may be replaced (`ReplaceStatement`) by one of the owner's, which
// sees the raw tag at parse time and returns either an error, which fails the
// parse unchanged, or what the tag prints when the template runs; a
// replacement takes no body. `DisableStatement` replaces one with a statement
// that always fails. Only keywords the environment knows can be replaced.
//
// Thread-safety: change statements before first use; after the environment
// has parsed a template it refuses replacements. Parsing and rendering are
// safe from several threads at once, and a parsed JinjaTemplate is immutable.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"

namespace ravo {

namespace jinja_internal {
struct Tree;
struct Statements;
}  // namespace jinja_internal

// The tag a statement parser is handed.
struct JinjaTag {
  std::string keyword;       // e.g. "include"
  std::string args;          // the raw text after the keyword up to the tag's end, trimmed
  std::string templateName;  // the name the template is parsed under
  int line = 0;
};

// What a replacement statement prints when the template runs; it sees the
// variables of the run.
using JinjaStatementRender = std::function<Result<std::string>(const std::map<std::string, Any>& vars)>;
// Parses one tag of a replacement statement. An error fails the parse with
// that very error.
using JinjaStatementParser = std::function<Result<JinjaStatementRender>(const JinjaTag& tag)>;

// A parsed template.
class JinjaTemplate {
 public:
  const std::string& name() const;
  Result<std::string> Execute(const std::map<std::string, Any>& vars) const;

 private:
  friend class JinjaEnvironment;
  explicit JinjaTemplate(std::shared_ptr<const jinja_internal::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const jinja_internal::Tree> tree_;
};

class JinjaEnvironment {
 public:
  // The default configuration, knowing if, for, set, include, extends, import
  // and from.
  JinjaEnvironment();
  ~JinjaEnvironment();
  JinjaEnvironment(const JinjaEnvironment&) = delete;
  JinjaEnvironment& operator=(const JinjaEnvironment&) = delete;

  bool KnowsStatement(std::string_view keyword) const;
  // Replaces the statement `keyword`. Fails when the keyword is unknown, the
  // parser is empty, or the environment has already parsed a template.
  Error ReplaceStatement(std::string_view keyword, JinjaStatementParser parser);
  // Replaces `keyword` by a statement whose every use fails the parse with
  // what `fail` returns for the tag.
  Error DisableStatement(std::string_view keyword, std::function<Error(const JinjaTag&)> fail);

  // Parses `text` under `templateName` (the name appears in errors).
  Result<JinjaTemplate> Parse(std::string_view templateName, std::string_view text) const;
  // Parses and runs with `vars`.
  Result<std::string> Render(std::string_view templateName, std::string_view text,
                             const std::map<std::string, Any>& vars) const;

 private:
  std::unique_ptr<jinja_internal::Statements> statements_;
  mutable std::atomic<bool> in_use_{false};
};

// The process-wide environment for message templates: the default
// configuration with "include", "extends", "from" and "import" replaced by
// statements that fail while the template is parsed with "keyword[include]
// has been disabled" (and so on). Made once, on first use, even when first
// used from several threads at once. If a replacement fails, the result is
// the error "init jinja env fail: %w", returned by this and every later call.
Result<std::shared_ptr<const JinjaEnvironment>> SafeJinjaEnvironment();

namespace jinja_internal {

using EnvironmentResult = Result<std::shared_ptr<const JinjaEnvironment>>;

// Replaces those of the four statements that reach other templates which
// `env` knows by statements that always fail at parse time; a failed
// replacement gives "init jinja env fail: %w".
Error DisableTemplateReach(JinjaEnvironment& env);

// Builds the safe environment (counting the builds, see SafeEnvironmentBuilds).
EnvironmentResult BuildSafeEnvironment();
// How many times BuildSafeEnvironment ran in this process.
int SafeEnvironmentBuilds();

// Runs `build` once, on the first Get, and returns its result, value or
// error, to that and every later Get. Thread-safe.
class OnceEnvironment {
 public:
  explicit OnceEnvironment(std::function<EnvironmentResult()> build) : build_(std::move(build)) {}
  EnvironmentResult Get();

 private:
  std::once_flag once_;
  std::function<EnvironmentResult()> build_;
  std::optional<EnvironmentResult> result_;
};

}  // namespace jinja_internal
}  // namespace ravo
