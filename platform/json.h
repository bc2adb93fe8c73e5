// JSON reading and writing over the run-time type layer.
//
// Writing follows the conventional tag-driven rules:
//   - records: fields in declaration order, keyed by the name part of the
//     `json` tag or else the declared name; `omitempty` leaves out false, 0,
//     "", empty lists and maps, and null references, optionals and interfaces;
//     the tag "-" and hidden fields are skipped; an embedded record without a
//     json name contributes its fields to the enclosing object, one with a
//     json name is written as a nested object. When several fields claim a
//     key, the least deeply embedded one takes it; several at that depth
//     cancel each other unless exactly one of them is tagged;
//   - lists and arrays are arrays (an empty vector writes `[]`); maps are
//     objects with keys sorted (string, named string and integer keys; an
//     integer key is written as its decimal text);
//   - references, optionals and interfaces write null or what they hold; an
//     absent `Any` writes null; an `Error` writes its message (or null);
//   - named scalars write their underlying value; floats use the shortest text
//     that reads back to the same value (integral values without ".0",
//     exponent form outside [1e-6, 1e21)); NaN and infinities are errors;
//   - strings: UTF-8 passes through, invalid bytes become U+FFFD; control
//     characters, quote and backslash are escaped, and so are <, > and & (as
//     \u003c, \u003e, \u0026) and U+2028/U+2029, so that the text can be
//     embedded in HTML or script safely. The escaped form reads back as the
//     same string in every JSON reader;
//   - types with their own JSON form (`JSONSelf<T>`) write what their hook
//     writes, compacted and with the same HTML escaping inside strings; the
//     hook's text must be one valid JSON value;
//   - byte lists (`std::vector<uint8_t>`) are base64 strings;
//   - functions, handles and complex numbers cannot be written.
//
// Reading accepts standard JSON (RFC 8259) with nothing after the value but
// white space. Records are filled by key: an exact match of the key first,
// then one that ignores ASCII case; unknown keys are ignored; fields missing
// from the text keep their values. null makes references, optionals,
// interfaces, lists and maps null or empty and leaves any other value as it
// is. Numbers go into any integer or float kind with range checks (an
// integer kind takes only integer literals; a float too small to represent
// reads as zero); objects into records and maps (string, named string or
// integer keys; entries are added to those already there); arrays into lists
// (replacing the content) and fixed arrays (extra elements are dropped,
// missing ones zeroed); a base64 string into a byte list. A reference always
// gets a fresh target, so a record shared with another owner is never changed
// through it; an optional is filled in place. At `Any` positions an object
// becomes `std::map<std::string, Any>`, an array `std::vector<Any>`, a number
// `double`, a string `std::string`, a boolean `bool` and null an absent
// value; at `Error` positions a string becomes an error with that message.
// Strings are unescaped (surrogate pairs joined; lone surrogates and invalid
// UTF-8 become U+FFFD). A type with its own JSON form gets the exact text of
// its value, null included. A value that does not fit its destination is
// skipped and reading goes on; the first such error is returned unless a
// syntax error comes later, which wins. After an error the destination may be
// partly filled.
//
// Nesting (objects and arrays, and references when writing) is limited to
// 1000 levels: reading, writing and destroying a nested value recurse on the
// machine stack, and at this limit all three fit in a quarter of a pool
// thread's stack.
//
// Errors: "json: unsupported type: %s", "json: unsupported value: %v",
// "json: cannot unmarshal %s into value of type %s" (JSON kind "string",
// "number", "object", "array" or "bool"; a number that does not fit reports
// "number <text>"), "json: syntax error at offset %d: <reason>" (the offset
// of the offending byte; reasons like "invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input", "exceeded max depth"),
// "json: error calling MarshalJSON for type %s: %w", "json: unsupported
// value: encountered a cycle via %s" and "json: Unmarshal(nil)".
//
// Thread-safety: all functions are pure; concurrent use is fine.
#pragma once

#include <string>
#include <string_view>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"

namespace ravo {

// Compact JSON text of the value.
Result<std::string> MarshalJSON(ValueRef v);
Result<std::string> MarshalJSON(const Any& v);
template <class T>
Result<std::string> MarshalJSON(const T& v) {
  return MarshalJSON(ValueRef::Of(v));
}

// Reads `text` into the value `dst` refers to.
Error UnmarshalJSON(std::string_view text, ValueRef dst);
template <class T>
Error UnmarshalJSON(std::string_view text, T* dst) {
  if (dst == nullptr) return Error::New("json: Unmarshal(nil)");
  return UnmarshalJSON(text, ValueRef::Of(*dst));
}

// Reads `text` as a value of any type (see the rules above); null gives an
// absent Any.
Result<Any> ParseJSON(std::string_view text);

// Appends `s` as a JSON string literal, written as MarshalJSON writes a
// string.
void AppendJSONString(std::string& out, std::string_view s);

// Reads the JSON string literal at the start of `text` into `out`; the length
// of the literal, quotes included.
Result<size_t> ReadJSONString(std::string_view text, std::string* out);

// Whether `text` is one well-formed JSON value.
bool ValidJSON(std::string_view text);

}  // namespace ravo
