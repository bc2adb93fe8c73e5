// Brace format strings with keyword arguments only.
//
//   FormatBraces("{city} in {days:>3} days", {{"city", "Paris"}, {"days", 5}})
//     -> "Paris in   5 days"
//
// "{name}" is replaced by the variable's default printed form (strings as
// they are, see Any::String); "{{" and "}}" stand for literal braces.
// "{name:spec}" takes a format spec [[fill]align][sign][width][.precision][type]:
//   align      '<' (left), '>' (right), '^' (centre), '=' (after the sign)
//   sign       '+' or '-' or ' ' (numbers only)
//   width      minimum width in characters (a leading '0' pads numbers with zeros)
//   .precision digits after the point for floats, maximum length for strings
//   type       s (text), d (integer), f / F, e / E, g / G, % (floats),
//              x / X, o, b (integers), or none (the default form)
// Strings align left by default, numbers right. "{name!r}" / "{name!s}"
// conversions are accepted ("!r" quotes strings). "{a.b}" reads a map entry
// or record field (by json name or field name) and "{a[0]}" a list element or
// map entry, any number of times. Widths count UTF-8 code points.
//
// Errors: "missing variable %q in format text", "single '}' encountered in
// format string", "single '{' encountered in format string", "expected '}'
// before end of string", "empty variable name in format text", and texts for
// a bad spec, a spec that does not fit the value, or a bad attribute/index.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"

namespace ravo {

Result<std::string> FormatBraces(std::string_view text, const std::map<std::string, Any>& vars);

}  // namespace ravo
