// Logic-capable text templates in the "double braces with a dot" style.
//
//   auto out = ExecuteTextTemplate("template", "Hi {{.name}}!", {{"name", "Ann"}}, true);
//     -> "Hi Ann!"
//
// A template is literal text with actions between "{{" and "}}". The data of
// a run (the dot) is the map of variables. What this engine understands:
//
//   {{.name}} {{.a.b}}     a map entry by key, a record field by its declared
//                          name (fields of embedded records included); any
//                          number of steps; references and `Any` are followed
//   {{.}}                  the dot itself
//   {{$}} {{$x}} {{$x.a}}  variables: `$` is the data; {{$x := pipeline}}
//                          declares, {{$x = pipeline}} assigns; a variable
//                          lives to the end of its enclosing block
//   "text" `raw` 'c' 12 1.5 0x1f true false nil
//                          constants (numbers are `int`, `int64_t` when they
//                          do not fit, or `double`)
//   {{if p}}..{{else if p}}..{{else}}..{{end}}
//   {{with p}}..{{else with p}}..{{else}}..{{end}}   (the dot becomes p)
//   {{range p}}..{{else}}..{{end}}   over lists, arrays, maps (in key order;
//                          the dot is the element) and integers (0..n-1);
//                          {{range $i, $e := p}} names index/key and element;
//                          {{break}} and {{continue}} inside a range
//   {{/* comment */}}      (may be trimmed: {{- /* ... */ -}})
//   {{- and -}}            trim markers: remove the white space before or
//                          after the action (the marker needs a space beside it)
//   pipelines and calls    {{len .list}}, {{.x | printf "%q"}}, {{if (eq .a 1)}}
//                          with the functions and, or, not, len, index, eq,
//                          ne, lt, le, gt, ge, print, println and printf
//                          (printf takes the verbs of Sprintf in format.h)
//
// Truthiness: false, zero numbers, empty texts, lists and maps, nil references
// and absent values are false; records are true.
//
// Printing: an action prints its value in the default printed form
// (FormatValue / Any::String), following a reference once; a missing value
// prints "<no value>".
//
// Missing keys: a key absent from a map yields "no value", or, when the run
// asks for missing-key errors, fails with
//   template: <name>:<line>:<col>: executing "<name>" at <.x>: map has no entry for key "x"
// (<col> counts bytes from the start of the line, from 0). Every execution
// error has this shape. Parse errors read "template: <name>:<line>: <reason>",
// e.g. "unexpected EOF", "unexpected {{end}}", `function "x" not defined`.
// Functions other than those above, and {{define}}, {{template}} and
// {{block}}, are rejected when the template is parsed.
//
// Nesting of blocks and of parentheses is limited (100 levels each), so
// hostile text cannot exhaust the stack. An execution is bounded as a whole
// too: at most 10,000,000 steps (nodes visited and range iterations; "too much
// work: ..."), and neither the output nor a printed text may pass 16 MiB
// ("output too large: ...", "text too large: ..."); running out of memory is
// an error as well.
//
// Thread-safety: a parsed TextTemplate is immutable and may be executed from
// several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"

namespace ravo {

namespace text_template_internal {
struct Tree;
}

// A parsed template.
class TextTemplate {
 public:
  // The name given when the template was parsed.
  const std::string& name() const;

  // Runs the template with `vars` as its data. With `missingKeyError`, a map
  // key the template uses but the map lacks is an error; otherwise it yields
  // "no value".
  Result<std::string> Execute(const std::map<std::string, Any>& vars, bool missingKeyError = false) const;

 private:
  friend Result<TextTemplate> ParseTextTemplate(std::string_view name, std::string_view text);
  explicit TextTemplate(std::shared_ptr<const text_template_internal::Tree> tree) : tree_(std::move(tree)) {}

  std::shared_ptr<const text_template_internal::Tree> tree_;
};

// Parses `text` as a template called `name` (the name appears in errors).
Result<TextTemplate> ParseTextTemplate(std::string_view name, std::string_view text);

// Parses and runs in one call.
Result<std::string> ExecuteTextTemplate(std::string_view name, std::string_view text,
                                        const std::map<std::string, Any>& vars, bool missingKeyError);

}  // namespace ravo
