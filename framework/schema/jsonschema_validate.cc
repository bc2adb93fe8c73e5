/*
 * Checks a value against a schema and returns the first mismatch found, as an error that says
 * where in the value it lies. `Validate` starts `Checker::Check` at the root; `Check` tests type,
 * enum and constant, then the rules for the value's kind, then the combinators, and is called
 * again for members, items and sub-schemas. Each such call goes one level deeper, and the path
 * grows only on a move into a member or item.
 */
#include "ravo/framework/schema/jsonschema_validate.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::jsonschema {
namespace {

using Object = std::map<std::string, Any>;
using Array = std::vector<Any>;

// `Number` covers integers as well, since a parsed number is a double. `Other` stands for C++
// types outside the parsed form, such as an int.
enum class Kind { Null, Boolean, Number, String, Array, Object, Other };

Kind KindOf(const Any& v) {
  if (!v.has_value()) return Kind::Null;
  if (v.Is<bool>()) return Kind::Boolean;
  if (v.Is<double>()) return Kind::Number;
  if (v.Is<std::string>()) return Kind::String;
  if (v.Is<Array>()) return Kind::Array;
  if (v.Is<Object>()) return Kind::Object;
  return Kind::Other;
}

// `v` in the shape ParseJSON gives, at its top level: values of other types
// (an enum of the schema may hold an int or a record) go through their JSON
// text once.
Any Normalized(const Any& v) {
  if (KindOf(v) != Kind::Other) return v;
  Result<std::string> text = MarshalJSON(v);
  if (!text.ok()) return Any();
  Result<Any> back = ParseJSON(*text);
  return back.ok() ? *back : Any();
}

const char* KindName(Kind k, const Any& v) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: {
      const double d = *v.As<double>();
      return std::floor(d) == d ? "integer" : "number";
    }
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Other: break;
  }
  return "unknown";
}

bool HasType(const std::string& type, Kind k, const Any& v) {
  if (type == "integer") return k == Kind::Number && std::floor(*v.As<double>()) == *v.As<double>();
  // Needs its own test, because `KindName` calls 3 an "integer" and the comparison below would
  // then refuse it as a "number".
  if (type == "number") return k == Kind::Number;
  return type == KindName(k, v);
}

// JSON equality (numbers by value, objects without regard to key order).
bool Equal(const Any& a0, const Any& b0) {
  // Both sides are normalized at each level, so an enum value held as the int 2 equals the parsed
  // 2.0.
  const Any a = Normalized(a0), b = Normalized(b0);
  const Kind ka = KindOf(a), kb = KindOf(b);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Null: return true;
    case Kind::Boolean: return *a.As<bool>() == *b.As<bool>();
    case Kind::Number: return *a.As<double>() == *b.As<double>();
    case Kind::String: return *a.As<std::string>() == *b.As<std::string>();
    case Kind::Array: {
      const Array &x = *a.As<Array>(), &y = *b.As<Array>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const Object &x = *a.As<Object>(), &y = *b.As<Object>();
      if (x.size() != y.size()) return false;
      // The maps are sorted by key, so equal objects meet the same keys in step; the size test
      // above keeps `iy` in range.
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first || !Equal(ix->second, iy->second)) return false;
      }
      return true;
    }
    case Kind::Other: break;
  }
  return false;
}

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character (those not of the form 10xxxxxx): "é"
  // is the two bytes C3 A9 and counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool ParseNumber(const std::string& text, double* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// Escapes a key for use in a JSON Pointer, where "/" separates the steps: "a/b~c" becomes
// "a~1b~0c". Going character by character keeps the "~" of an added escape from being escaped
// again.
std::string PointerToken(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

class Checker {
 public:
  // `at` is the JSON Pointer to `value`, empty at the root. An empty `Error` means that the value
  // fits, and the helpers below follow the same rule.
  Error Check(const Schema& s, const Any& value, const std::string& at, int depth) {
    // Bounds the recursion, which would not end for a schema that contains itself in `AllOf`, as
    // the value does not shrink there.
    if (depth > kMaxDepth) return Error::New("schema nests too deeply");
    if (s.Boolean) return *s.Boolean ? Error() : Fail("no value is allowed", at);
    const Any v = Normalized(value);
    const Kind k = KindOf(v);

    if (Error e = CheckType(s, k, v, at)) return e;
    if (!s.Enum.empty()) {
      bool found = false;
      for (const Any& allowed : s.Enum) found = found || Equal(allowed, v);
      if (!found) return Fail("value is not one of the allowed values", at);
    }
    if (s.Const.has_value() && !Equal(s.Const, v)) return Fail("value is not the allowed constant", at);

    if (k == Kind::Object) {
      if (Error e = CheckObject(s, *v.As<Object>(), at, depth)) return e;
    } else if (k == Kind::Array) {
      if (Error e = CheckArray(s, *v.As<Array>(), at, depth)) return e;
    } else if (k == Kind::String) {
      const size_t n = CodePoints(*v.As<std::string>());
      if (s.MinLength && n < *s.MinLength)
        return Fail(Sprintf("string shorter than %d characters", *s.MinLength), at);
      if (s.MaxLength && n > *s.MaxLength)
        return Fail(Sprintf("string longer than %d characters", *s.MaxLength), at);
    } else if (k == Kind::Number) {
      if (Error e = CheckBounds(s, *v.As<double>(), at)) return e;
    }
    return CheckCombinators(s, v, at, depth);
  }

 private:
  // A mismatch at the root has no path to name, so the message stands alone; deeper ones end like
  // "at /items/0".
  static Error Fail(const std::string& what, const std::string& at) {
    return Error::New(at.empty() ? what : what + " at " + at);
  }

  static Error CheckType(const Schema& s, Kind k, const Any& v, const std::string& at) {
    // When the list is set it decides alone, and one fitting name is enough. The message joins the
    // names, as in "expected string or null, got integer".
    if (!s.TypeEnhanced.empty()) {
      for (const std::string& t : s.TypeEnhanced) {
        if (HasType(t, k, v)) return Error();
      }
      std::string want;
      for (const std::string& t : s.TypeEnhanced) want += (want.empty() ? "" : " or ") + t;
      return Fail(Sprintf("expected %s, got %s", want, KindName(k, v)), at);
    }
    if (!s.Type.empty() && !HasType(s.Type, k, v)) {
      return Fail(Sprintf("expected %s, got %s", s.Type, KindName(k, v)), at);
    }
    return Error();
  }

  Error CheckObject(const Schema& s, const Object& obj, const std::string& at, int depth) {
    // Missing properties are reported before the members are checked, so an absent name wins over
    // a wrong value elsewhere in the object.
    for (const std::string& name : s.Required) {
      if (obj.count(name) == 0) return Fail(Sprintf("missing required property %q", name), at);
    }
    for (const auto& [name, needs] : s.DependentRequired) {
      if (obj.count(name) == 0) continue;
      for (const std::string& other : needs) {
        if (obj.count(other) == 0) return Fail(Sprintf("property %q requires property %q", name, other), at);
      }
    }
    if (s.MinProperties && obj.size() < *s.MinProperties)
      return Fail(Sprintf("fewer than %d properties", *s.MinProperties), at);
    if (s.MaxProperties && obj.size() > *s.MaxProperties)
      return Fail(Sprintf("more than %d properties", *s.MaxProperties), at);
    for (const auto& [name, value] : obj) {
      const std::string where = at + "/" + PointerToken(name);
      // Null here means that the property is not declared; a declared property may still hold a
      // null schema, which accepts any value.
      const SchemaPtr* declared = s.Properties ? s.Properties->Get(name) : nullptr;
      if (declared != nullptr) {
        if (*declared != nullptr) {
          if (Error e = Check(**declared, value, where, depth + 1)) return e;
        }
        continue;
      }
      if (s.AdditionalProperties == nullptr || !s.PatternProperties.empty()) continue;
      const Schema& extra = *s.AdditionalProperties;
      if (extra.Boolean && !*extra.Boolean) return Fail(Sprintf("property %q is not allowed", name), at);
      if (Error e = Check(extra, value, where, depth + 1)) return e;
    }
    return Error();
  }

  Error CheckArray(const Schema& s, const Array& items, const std::string& at, int depth) {
    if (s.MinItems && items.size() < *s.MinItems)
      return Fail(Sprintf("fewer than %d items", *s.MinItems), at);
    if (s.MaxItems && items.size() > *s.MaxItems) return Fail(Sprintf("more than %d items", *s.MaxItems), at);
    for (size_t i = 0; i < items.size(); ++i) {
      const Schema* item = nullptr;
      // The first items are matched by position and `Items` takes the rest: with two prefix
      // schemas, items 0 and 1 use those and item 2 onwards uses `Items`. A null prefix entry
      // accepts its item and does not fall back to `Items`.
      if (i < s.PrefixItems.size()) {
        item = s.PrefixItems[i].get();
      } else if (s.Items != nullptr) {
        item = s.Items.get();
      }
      if (item == nullptr) continue;
      if (Error e = Check(*item, items[i], at + "/" + std::to_string(i), depth + 1)) return e;
    }
    if (s.UniqueItems) {
      for (size_t i = 0; i < items.size(); ++i) {
        // Starting after `i` compares each pair once. For [1,2,1] the error names items 0 and 2,
        // counted from 0.
        for (size_t j = i + 1; j < items.size(); ++j) {
          if (Equal(items[i], items[j])) return Fail(Sprintf("items %d and %d are equal", i, j), at);
        }
      }
    }
    return Error();
  }

  static Error CheckBounds(const Schema& s, double d, const std::string& at) {
    double bound = 0;
    // For the value 5, a minimum of 5 passes and an exclusive minimum of 5 fails. `bound` can be
    // shared because each test parses its own text into it before comparing.
    if (!s.Minimum.empty() && ParseNumber(s.Minimum, &bound) && d < bound)
      return Fail("number below the minimum " + s.Minimum, at);
    if (!s.Maximum.empty() && ParseNumber(s.Maximum, &bound) && d > bound)
      return Fail("number above the maximum " + s.Maximum, at);
    if (!s.ExclusiveMinimum.empty() && ParseNumber(s.ExclusiveMinimum, &bound) && d <= bound)
      return Fail("number not above " + s.ExclusiveMinimum, at);
    if (!s.ExclusiveMaximum.empty() && ParseNumber(s.ExclusiveMaximum, &bound) && d >= bound)
      return Fail("number not below " + s.ExclusiveMaximum, at);
    return Error();
  }

  // The sub-schemas look at the same value, so the path stays and only the depth grows. A null
  // entry in the lists accepts any value.
  Error CheckCombinators(const Schema& s, const Any& v, const std::string& at, int depth) {
    for (const SchemaPtr& sub : s.AllOf) {
      if (sub == nullptr) continue;
      if (Error e = Check(*sub, v, at, depth + 1)) return e;
    }
    if (!s.AnyOf.empty()) {
      bool any = false;
      // Stops calling `Check` after the first match; the errors of the branches that did not match
      // are dropped.
      for (const SchemaPtr& sub : s.AnyOf) any = any || sub == nullptr || !Check(*sub, v, at, depth + 1);
      if (!any) return Fail("value matches none of the schemas of anyOf", at);
    }
    if (!s.OneOf.empty()) {
      size_t matches = 0;
      // Goes through the whole list, since a second match has to be noticed: the result is an
      // error for 0 and for 2 or more.
      for (const SchemaPtr& sub : s.OneOf) matches += sub == nullptr || !Check(*sub, v, at, depth + 1);
      if (matches != 1)
        return Fail(Sprintf("value matches %d of the schemas of oneOf, not one", matches), at);
    }
    if (s.Not != nullptr && !Check(*s.Not, v, at, depth + 1))
      return Fail("value matches the schema of not", at);
    return Error();
  }
};

}  // namespace

Error Validate(const Schema& schema, const Any& value) { return Checker().Check(schema, value, "", 0); }

Error ValidateJSON(const Schema& schema, std::string_view text) {
  Result<Any> value = ParseJSON(text);
  // Text that does not parse gives the parser's error unchanged, and the schema is not consulted.
  if (!value.ok()) return value.error();
  return Validate(schema, *value);
}

}  // namespace ravo::jsonschema
