/*
 * Matches a text against the JSON number grammar in one pass: optional minus, integer part,
 * optional fraction, optional exponent.
 */
#include "ravo/framework/schema/schema_json_internal.h"

namespace ravo::schema_json_internal {

bool IsJSONNumber(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n) return false;
  if (t[i] == '0') {
    // A leading zero ends the integer part, so "01" stops at index 1 and fails the final length
    // check.
    ++i;
  } else if (digit(t[i])) {
    while (i < n && digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i == n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  return i == n;
}

}  // namespace ravo::schema_json_internal
