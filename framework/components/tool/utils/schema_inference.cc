/*
 * Walks a runtime type description and builds a schema from it, either as JSON Schema or as
 * OpenAPI 3.0. Each of the two entry functions creates a reflector whose Reflect calls itself for
 * elements and, through ReflectFields, for record fields, and hands each finished node to the
 * caller's callback. Both share PlanField, which decides from the tags how a field takes part, and
 * OpenRecords, which stops types that contain themselves. Only the JSON Schema walk also turns tag
 * keywords such as minLength into schema settings. The first error ends the walk and is returned
 * in place of a schema.
 */
#include "ravo/framework/components/tool/utils/schema_inference.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/format.h"

namespace ravo::tool::utils {
namespace {

using jsonschema::Schema;
using jsonschema::SchemaPtr;

// Reflect compares type pointers with this one, so recognising a time point relies on TypeOf
// giving the same pointer for the same type.
const Type* TimePointType() {
  static const Type* const t = TypeOf<std::chrono::system_clock::time_point>();
  return t;
}

// Follows references and optionals to what they refer to.
const Type* Deref(const Type* t) {
  while (t->kind() == Kind::Pointer || t->kind() == Kind::Optional) t = t->Elem();
  // The result is never a Pointer or Optional, whatever the nesting, which is why the switches in
  // both reflectors have no case for them.
  return t;
}

// A list the JSON codec writes as a base64 text.
bool IsByteList(const Type* t) {
  // An element type with its own JSON form is excluded, because it is not written as a plain byte.
  // Fixed-size arrays do not match either and are described as arrays of integers.
  return t->kind() == Kind::List && t->Elem()->kind() == Kind::Uint8 && !t->Elem()->HasOwnJSON();
}

Error RecursiveTypeError(const Type* t) {
  return Errorf("recursive type %s cannot be described without references", t->String());
}

Error UnsupportedTypeError(const Type* t) { return Error::New("unsupported type " + t->String()); }

// Empty input gives no parts at all. Otherwise there is one part more than there are separators,
// so "a,,b" gives "a", "" and "b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (;;) {
    size_t pos = s.find(sep);
    // When no separator is left, pos is npos and substr takes the whole remainder, so the last
    // part is stored before the loop ends.
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// Splits at commas, except those preceded by a backslash: the backslash is
// dropped and the comma stays in the part.
std::vector<std::string> SplitOnUnescapedCommas(std::string_view s) {
  std::vector<std::string> out;
  for (std::string& part : Split(s, ',')) {
    if (!out.empty() && !out.back().empty() && out.back().back() == '\\') {
      // For pattern=a\,b,title=x the plain split gives "pattern=a\", "b" and "title=x". The
      // backslash is overwritten by the comma and "b" is appended, leaving "pattern=a,b" and
      // "title=x".
      out.back().back() = ',';
      out.back() += part;
    } else {
      out.push_back(std::move(part));
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& parts, std::string_view want) {
  return std::find(parts.begin(), parts.end(), want) != parts.end();
}

// The parts of a json tag: the name and the options after it.
struct JSONTag {
  std::string name;
  std::vector<std::string> options;
};

// A missing tag, an empty tag and a tag such as ",omitempty" all give an empty name, which
// PlanField replaces with the field's own name.
JSONTag ParseJSONTag(const Field& f) {
  JSONTag out;
  std::optional<std::string> tag = f.Tag("json");
  if (!tag) return out;
  std::vector<std::string> parts = Split(*tag, ',');
  if (parts.empty()) return out;
  out.name = parts[0];
  // The check for no parts above must come first, since begin() + 1 is invalid on an empty vector.
  out.options.assign(parts.begin() + 1, parts.end());
  return out;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  // Moves the shared position past a run of digits and reports whether there was at least one.
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero is taken alone. In "01" the position then stops at the 1, and the final length
  // check rejects the text.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// Writes to out only on success, so callers keep their own value on failure.
bool ParseInt64(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so an old value would look
  // like a failure.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading spaces and accepts a plus sign; the first-character test rules both out.
  // Comparing end with the full length rejects trailing text such as "12a" and a lone "-".
  if (errno != 0 || end != s.c_str() + s.size() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9')))
    return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Accepts digits only, so signs, spaces and empty text all give no value.
std::optional<uint64_t> ParseUint(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it can happen. With v at 1844674407370955161 a final digit 5 just
    // fits the 64-bit maximum, while for 6 the limit drops to 1844674407370955160 and the text is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A JSON number as a value: an integer when it is one and fits, else a double.
std::optional<Any> NumberValue(const std::string& s) {
  if (!IsJSONNumber(s)) return std::nullopt;
  int64_t i = 0;
  // "5" becomes an integer, while "5.0" and "5e0" become doubles. Whole numbers outside the int64
  // range fail ParseInt64 and also end up as doubles.
  if (s.find_first_of(".eE") == std::string::npos && ParseInt64(s, &i)) return Any(i);
  return Any(std::strtod(s.c_str(), nullptr));
}

// The texts a boolean flag accepts as true.
bool ParseBool(const std::string& s) {
  // Any other text counts as false, so a flag with an unknown value is cleared and not reported.
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// Splits "key=value"; false when there is no '='.
bool KeyValue(const std::string& part, std::string* key, std::string* value) {
  // Only the first '=' separates, so "pattern=a=b" has the value "a=b". Without one, key and value
  // keep what they held before.
  size_t eq = part.find('=');
  if (eq == std::string::npos) return false;
  *key = part.substr(0, eq);
  *value = part.substr(eq + 1);
  return true;
}

SchemaPtr TypedSchema(std::string type) {
  auto s = std::make_shared<Schema>();
  s->Type = std::move(type);
  return s;
}

// ---- tag keywords ----

void StringKeywords(Schema* s, const std::vector<std::string>& parts) {
  std::string key, val;
  for (const std::string& part : parts) {
    if (!KeyValue(part, &key, &val)) continue;
    if (key == "minLength") {
      // A count that does not parse leaves the limit unset; malformed tag values are dropped
      // without an error.
      if (auto n = ParseUint(val)) s->MinLength = n;
    } else if (key == "maxLength") {
      if (auto n = ParseUint(val)) s->MaxLength = n;
    } else if (key == "pattern") {
      s->Pattern = val;
    } else if (key == "format") {
      s->Format = val;
    } else if (key == "readOnly") {
      s->ReadOnly = ParseBool(val);
    } else if (key == "writeOnly") {
      s->WriteOnly = ParseBool(val);
    } else if (key == "default") {
      s->Default = Any(val);
    } else if (key == "example") {
      s->Examples.push_back(Any(val));
    } else if (key == "enum") {
      // Repeated keys add up: enum=a,enum=b allows both values. A repeated default instead
      // replaces the earlier one.
      s->Enum.push_back(Any(val));
    }
  }
}

void NumericKeywords(Schema* s, const std::vector<std::string>& parts) {
  std::string key, val;
  for (const std::string& part : parts) {
    if (!KeyValue(part, &key, &val)) continue;
    // These five limits are stored as text, so the number is written with the digits the tag used.
    // The pointer selects which one to set; null means the key is something else.
    std::string* text = key == "multipleOf"         ? &s->MultipleOf
                        : key == "minimum"          ? &s->Minimum
                        : key == "maximum"          ? &s->Maximum
                        : key == "exclusiveMinimum" ? &s->ExclusiveMinimum
                        : key == "exclusiveMaximum" ? &s->ExclusiveMaximum
                                                    : nullptr;
    if (text != nullptr) {
      if (IsJSONNumber(val)) *text = val;
      // Leaves the loop step even when the number was malformed, since a limit key is never also a
      // default, example or enum.
      continue;
    }
    std::optional<Any> num = NumberValue(val);
    if (!num) continue;
    if (key == "default") {
      s->Default = *num;
    } else if (key == "example") {
      s->Examples.push_back(*num);
    } else if (key == "enum") {
      s->Enum.push_back(*num);
    }
  }
}

void BooleanKeywords(Schema* s, const std::vector<std::string>& parts) {
  std::string key, val;
  for (const std::string& part : parts) {
    // Default is the only keyword with a meaning for booleans, and it accepts just the exact words
    // true and false, unlike ParseBool.
    if (!KeyValue(part, &key, &val) || key != "default") continue;
    if (val == "true") s->Default = Any(true);
    if (val == "false") s->Default = Any(false);
  }
}

void ArrayKeywords(Schema* s, const std::vector<std::string>& parts) {
  std::vector<Any> defaults;
  // Keywords that say nothing about the array itself, such as enum or minLength, are collected
  // here and applied to the element schema at the end.
  std::vector<std::string> rest;
  std::string key, val;
  for (const std::string& part : parts) {
    if (!KeyValue(part, &key, &val)) continue;
    if (key == "minItems") {
      if (auto n = ParseUint(val)) s->MinItems = n;
    } else if (key == "maxItems") {
      if (auto n = ParseUint(val)) s->MaxItems = n;
    } else if (key == "uniqueItems") {
      s->UniqueItems = true;
    } else if (key == "default") {
      // Each default adds one element, so default=a,default=b gives the list ["a","b"].
      defaults.push_back(Any(val));
    } else if (key == "format") {
      // Format and pattern describe texts, so they are set on the elements and not on the array.
      if (s->Items) s->Items->Format = val;
    } else if (key == "pattern") {
      if (s->Items) s->Items->Pattern = val;
    } else {
      rest.push_back(part);
    }
  }
  if (!defaults.empty()) s->Default = Any(std::move(defaults));
  if (rest.empty() || !s->Items) return;
  // Nested arrays are left alone: it is unclear which level the keys are for.
  const std::string& items = s->Items->Type;
  if (items == "string") {
    StringKeywords(s->Items.get(), rest);
  } else if (items == "number" || items == "integer") {
    NumericKeywords(s->Items.get(), rest);
  } else if (items == "boolean") {
    BooleanKeywords(s->Items.get(), rest);
  }
}

// The member of `list` titled `title`, created when absent.
Schema* MemberTitled(std::vector<SchemaPtr>& list, const std::string& title) {
  for (const SchemaPtr& m : list) {
    if (m && m->Title == title) return m.get();
  }
  auto m = std::make_shared<Schema>();
  m->Title = title;
  list.push_back(m);
  // The list shares ownership of the member, so the pointer stays valid even if the vector later
  // grows.
  return m.get();
}

// Applies the keywords for any type; returns the key=value parts left over.
std::vector<std::string> GenericKeywords(Schema* s, const std::vector<std::string>& parts, Schema* parent,
                                         const std::string& property) {
  std::vector<std::string> rest;
  std::string key, val;
  for (const std::string& part : parts) {
    // Words without '=', such as required and nullable, drop out here. PlanField and ReflectFields
    // look for them in the unfiltered parts.
    if (!KeyValue(part, &key, &val)) continue;
    if (key == "title") {
      s->Title = val;
    } else if (key == "description") {
      s->Description = val;
    } else if (key == "type") {
      // Changes the type before ApplyFieldTags reads it, and so also decides which keyword
      // function handles the remaining parts.
      s->Type = val;
    } else if (key == "anchor") {
      s->Anchor = val;
    } else if (key == "oneof_required" || key == "anyof_required") {
      // Written to the enclosing record, not to the field. If fields a and b both carry
      // oneof_required=x, the parent gets one alternative titled x that requires both a and b.
      Schema* member = MemberTitled(key == "oneof_required" ? parent->OneOf : parent->AnyOf, val);
      member->Required.push_back(property);
    } else if (key == "oneof_ref" || key == "anyof_ref") {
      // On an array the references describe the elements, so they go to the item schema when there
      // is one.
      Schema* target = s->Items ? s->Items.get() : s;
      target->Ref.clear();
      auto& list = key == "oneof_ref" ? target->OneOf : target->AnyOf;
      // Alternatives are separated by semicolons because commas already separate the tag's parts:
      // oneof_ref=A;B adds two references.
      for (const std::string& ref : Split(val, ';')) {
        auto m = std::make_shared<Schema>();
        m->Ref = ref;
        list.push_back(std::move(m));
      }
    } else if (key == "oneof_type" || key == "anyof_type") {
      // The alternatives replace the single type. With Type empty, ApplyFieldTags matches no
      // keyword function, and leftover keywords for this field have no effect.
      s->Type.clear();
      auto& list = key == "oneof_type" ? s->OneOf : s->AnyOf;
      for (const std::string& type : Split(val, ';')) list.push_back(TypedSchema(type));
    } else {
      rest.push_back(part);
    }
  }
  return rest;
}

// The first value for a key decides how it is stored, and the stored type decides what a repeated
// key does: texts grow into a list, while integers and booleans are replaced.
void SetExtra(Schema* s, const std::string& key, const std::string& val) {
  auto it = s->Extras.find(key);
  if (it == s->Extras.end()) {
    if (key == "minimum") {
      int64_t n = 0;
      if (!ParseInt64(val, &n)) n = 0;
      s->Extras[key] = Any(n);
    } else if (val == "true") {
      s->Extras[key] = Any(true);
    } else {
      s->Extras[key] = Any(val);
    }
    return;
  }
  Any& old = it->second;
  if (const std::string* text = old.As<std::string>()) {
    // For k=a,k=b,k=c the value goes from "a" to ["a","b"] here and to ["a","b","c"] in the next
    // branch. The new list is complete before the assignment destroys the text it was copied from.
    old = Any(std::vector<std::string>{*text, val});
  } else if (std::vector<std::string>* list = old.Mutable<std::vector<std::string>>()) {
    list->push_back(val);
  } else if (old.Is<int64_t>()) {
    int64_t n = 0;
    if (!ParseInt64(val, &n)) n = 0;
    old = Any(n);
  } else if (old.Is<bool>()) {
    old = Any(val == "true");
  }
}

void ApplyFieldTags(Schema* s, const Field& f, const std::vector<std::string>& schemaParts, Schema* parent,
                    const std::string& property) {
  // Set first, so a description= keyword in the jsonschema tag overrides it.
  if (std::optional<std::string> desc = f.Tag("jsonschema_description")) s->Description = *desc;
  std::vector<std::string> rest = GenericKeywords(s, schemaParts, parent, property);
  // The type is read after GenericKeywords has run, because type= or oneof_type= may have changed
  // it.
  if (s->Type == "string") {
    StringKeywords(s, rest);
  } else if (s->Type == "number" || s->Type == "integer") {
    NumericKeywords(s, rest);
  } else if (s->Type == "array") {
    ArrayKeywords(s, rest);
  } else if (s->Type == "boolean") {
    BooleanKeywords(s, rest);
  }
  if (std::optional<std::string> extras = f.Tag("jsonschema_extras")) {
    std::string key, val;
    for (const std::string& part : Split(*extras, ',')) {
      if (KeyValue(part, &key, &val)) SetExtra(s, key, val);
    }
  }
}

// How a record field takes part in a schema.
struct FieldPlan {
  // When true, the plan was abandoned early and the other members must not be relied on.
  bool skip = false;
  bool flatten = false;  // adds the fields of its record to the enclosing one
  std::string name;      // property name
  bool required = false;
  std::vector<std::string> schemaParts;  // the jsonschema tag, split
};

FieldPlan PlanField(const Field& f) {
  FieldPlan p;
  if (!f.exported) {
    p.skip = true;
    return p;
  }
  JSONTag json = ParseJSONTag(f);
  if (json.name == "-") {
    p.skip = true;
    return p;
  }
  if (std::optional<std::string> tag = f.Tag("jsonschema")) p.schemaParts = SplitOnUnescapedCommas(*tag);
  // Only a "-" in first place excludes the field from the schema.
  if (!p.schemaParts.empty() && p.schemaParts[0] == "-") {
    p.skip = true;
    return p;
  }
  // An embedded record is merged into its parent unless a json name turns it into an ordinary
  // property. The inline option merges any field, even a named one.
  p.flatten = (f.embedded && json.name.empty()) || Contains(json.options, "inline");
  p.name = json.name.empty() ? f.name : json.name;
  // Fields are required by default. The omitempty option makes a field optional, and the word
  // required in the jsonschema tag makes it required again.
  p.required = !Contains(json.options, "omitempty") || Contains(p.schemaParts, "required");
  return p;
}

// Records being described, outermost first; meeting one again means the
// type contains itself.
class OpenRecords {
 public:
  // Nothing is pushed when this fails, so Leave must follow only a successful Enter.
  Error Enter(const Type* t) {
    if (std::find(open_.begin(), open_.end(), t) != open_.end()) return RecursiveTypeError(t);
    open_.push_back(t);
    return nullptr;
  }
  // Removes the innermost record, so calls must nest strictly. Because a record is removed once
  // described, the same type may appear in two sibling fields without counting as recursive.
  void Leave() { open_.pop_back(); }

 private:
  std::vector<const Type*> open_;
};

// ---- JSON Schema ----

class JSONReflector {
 public:
  // The callback is kept by reference and must live as long as the reflector.
  explicit JSONReflector(const SchemaModifierFn& modifier) : modifier_(modifier) {}

  Result<SchemaPtr> Reflect(const Type* t, const std::string& name, const std::string& tag) {
    // From here on the pointee is described, so the modifier also receives the target type and
    // never sees a reference.
    t = Deref(t);
    auto s = std::make_shared<Schema>();
    // Tested before the switch, which would otherwise describe a time point by its kind instead of
    // as a date-time text.
    if (t == TimePointType()) {
      s->Type = "string";
      s->Format = "date-time";
    } else {
      switch (t->kind()) {
        case Kind::Bool: s->Type = "boolean"; break;
        case Kind::Int:
        case Kind::Int8:
        case Kind::Int16:
        case Kind::Int32:
        case Kind::Int64:
        case Kind::Uint:
        case Kind::Uint8:
        case Kind::Uint16:
        case Kind::Uint32:
        case Kind::Uint64:
        case Kind::Uintptr: s->Type = "integer"; break;
        case Kind::Float32:
        case Kind::Float64: s->Type = "number"; break;
        case Kind::String: s->Type = "string"; break;
        case Kind::Interface: break;  // any value: the empty schema
        case Kind::List:
          if (IsByteList(t)) {
            s->Type = "string";
            s->ContentEncoding = "base64";
            break;
          }
          [[fallthrough]];
        case Kind::Array: {
          // Elements are visited with the field's name and tag, so the modifier is called under
          // one name for the element first and then for the array.
          Result<SchemaPtr> items = Reflect(t->Elem(), name, tag);
          if (!items.ok()) return items.error();
          s->Type = "array";
          s->Items = std::move(*items);
          // A fixed length N is expressed as a minimum and maximum of N items.
          if (t->kind() == Kind::Array) s->MinItems = s->MaxItems = t->Len();
          break;
        }
        case Kind::Map: {
          s->Type = "object";
          if (IsSignedIntKind(t->Key()->kind())) {
            Result<SchemaPtr> values = Reflect(t->Elem(), name, tag);
            if (!values.ok()) return values.error();
            // JSON property names are always texts, so integer keys are described by a digit
            // pattern, and other names are refused by the false schema below.
            s->PatternProperties["^[0-9]+$"] = std::move(*values);
            s->AdditionalProperties = jsonschema::FalseSchema();
          } else if (Deref(t->Elem())->kind() != Kind::Interface) {
            Result<SchemaPtr> values = Reflect(t->Elem(), name, tag);
            if (!values.ok()) return values.error();
            s->AdditionalProperties = std::move(*values);
          }
          break;
        }
        case Kind::Struct: {
          if (Error err = open_.Enter(t)) return err;
          s->Type = "object";
          // Creates the property list before ReflectFields writes through it, and makes it present
          // even for a record without fields.
          s->Properties.emplace();
          s->AdditionalProperties = jsonschema::FalseSchema();
          Error err = ReflectFields(t, s.get());
          // Runs before the error is looked at, so each successful Enter is matched on both
          // outcomes.
          open_.Leave();
          if (err) return err;
          break;
        }
        default: return UnsupportedTypeError(t);
      }
    }
    // Runs once the children are complete, so inner schemas reach the modifier first. For a field
    // this is still before ApplyFieldTags, whose tag keywords can overwrite what the modifier set.
    if (modifier_) modifier_(name, t, tag, s.get());
    return s;
  }

 private:
  // Adds the properties of `record` to `st`.
  Error ReflectFields(const Type* record, Schema* st) {
    for (const Field& f : record->Fields()) {
      FieldPlan p = PlanField(f);
      if (p.skip) continue;
      if (p.flatten) {
        const Type* inner = Deref(f.type());
        if (inner->kind() != Kind::Struct) continue;  // nothing to inline
        // Merging does not go through Reflect, so the recursion check has to be made here as well;
        // otherwise a record that inlines itself would recurse without end.
        if (Error err = open_.Enter(inner)) return err;
        // Passes the outer schema on, so the inner record's properties and required names land
        // directly in the enclosing object.
        Error err = ReflectFields(inner, st);
        open_.Leave();
        if (err) return err;
        continue;
      }
      Result<SchemaPtr> prop = Reflect(f.type(), p.name, f.tag);
      if (!prop.ok()) return prop.error();
      SchemaPtr property = std::move(*prop);
      // Must come before the nullable wrapping below, so that the keywords reach the real schema
      // and not the wrapper.
      ApplyFieldTags(property.get(), f, p.schemaParts, st, p.name);
      if (Contains(p.schemaParts, "nullable")) {
        auto wrapped = std::make_shared<Schema>();
        // The property becomes a choice between its own schema and {"type":"null"}. The name stays
        // required if the plan says so, since null is still a present value.
        wrapped->OneOf = {property, TypedSchema("null")};
        property = std::move(wrapped);
      }
      st->Properties->Set(p.name, std::move(property));
      // A merged record and its parent can use the same property name; the check keeps it from
      // being listed twice.
      if (p.required && !Contains(st->Required, p.name)) st->Required.push_back(p.name);
      // A second call for the same name, now with the enclosing schema, lets a modifier change the
      // record in response to one of its fields.
      if (modifier_) modifier_(p.name, record, f.tag, st);
    }
    return nullptr;
  }

  const SchemaModifierFn& modifier_;
  OpenRecords open_;
};

// ---- OpenAPI 3.0 ----

class OpenAPIReflector {
 public:
  explicit OpenAPIReflector(const SchemaCustomizerFn& customizer) : customizer_(customizer) {}

  Result<openapi::SchemaPtr> Reflect(const Type* t, const std::string& name, const std::string& tag) {
    t = Deref(t);
    auto s = std::make_shared<openapi::Schema>();
    if (t == TimePointType()) {
      s->Type = "string";
      s->Format = "date-time";
    } else {
      switch (t->kind()) {
        case Kind::Bool: s->Type = "boolean"; break;
        // Plain int and uint are given the int32 format here, while the 64-bit kinds and uintptr
        // get int64.
        case Kind::Int:
        case Kind::Int32:
        case Kind::Uint:
        case Kind::Uint32:
          s->Type = "integer";
          s->Format = "int32";
          break;
        case Kind::Int64:
        case Kind::Uint64:
        case Kind::Uintptr:
          s->Type = "integer";
          s->Format = "int64";
          break;
        // The narrower integers carry no format.
        case Kind::Int8:
        case Kind::Int16:
        case Kind::Uint8:
        case Kind::Uint16: s->Type = "integer"; break;
        case Kind::Float32:
          s->Type = "number";
          s->Format = "float";
          break;
        case Kind::Float64:
          s->Type = "number";
          s->Format = "double";
          break;
        case Kind::String: s->Type = "string"; break;
        case Kind::Interface: break;
        case Kind::List:
          if (IsByteList(t)) {
            s->Type = "string";
            s->Format = "byte";
            break;
          }
          [[fallthrough]];
        case Kind::Array: {
          Result<openapi::SchemaPtr> items = Reflect(t->Elem(), name, tag);
          if (!items.ok()) return items.error();
          s->Type = "array";
          s->Items = std::move(*items);
          if (t->kind() == Kind::Array) {
            s->MinItems = t->Len();
            s->MaxItems = t->Len();
          }
          break;
        }
        case Kind::Map:
          s->Type = "object";
          // Here a map to any value is marked open explicitly, whereas the JSON Schema walk leaves
          // the setting out. The key type plays no part on this path.
          if (Deref(t->Elem())->kind() == Kind::Interface) {
            s->AdditionalPropertiesAllowed = true;
          } else {
            Result<openapi::SchemaPtr> values = Reflect(t->Elem(), name, tag);
            if (!values.ok()) return values.error();
            s->AdditionalProperties = std::move(*values);
          }
          break;
        case Kind::Struct: {
          if (Error err = open_.Enter(t)) return err;
          s->Type = "object";
          Error err = ReflectFields(t, s.get());
          open_.Leave();
          if (err) return err;
          break;
        }
        default: return UnsupportedTypeError(t);
      }
    }
    if (customizer_) {
      // Unlike the modifier, a customizer can fail, and its error ends the whole walk, not just
      // this node.
      if (Error err = customizer_(name, t, tag, s.get())) return err;
    }
    return s;
  }

 private:
  // Of the jsonschema tag only the parts PlanField reads, "-" and required, count here. The
  // customizer also gets no second call with the enclosing schema.
  Error ReflectFields(const Type* record, openapi::Schema* st) {
    for (const Field& f : record->Fields()) {
      FieldPlan p = PlanField(f);
      if (p.skip) continue;
      if (p.flatten) {
        const Type* inner = Deref(f.type());
        if (inner->kind() != Kind::Struct) continue;
        if (Error err = open_.Enter(inner)) return err;
        Error err = ReflectFields(inner, st);
        open_.Leave();
        if (err) return err;
        continue;
      }
      Result<openapi::SchemaPtr> prop = Reflect(f.type(), p.name, f.tag);
      if (!prop.ok()) return prop.error();
      // If a merged record and its parent share a name, the field that comes later in the walk
      // replaces the earlier schema.
      st->Properties[p.name] = std::move(*prop);
      if (p.required && !Contains(st->Required, p.name)) st->Required.push_back(p.name);
    }
    return nullptr;
  }

  const SchemaCustomizerFn& customizer_;
  OpenRecords open_;
};

}  // namespace

// The root is visited with an empty name and tag, which is how a modifier can tell it from a
// field.
Result<jsonschema::SchemaPtr> InferJSONSchema(const Type* type, const SchemaModifierFn& modifier) {
  if (type == nullptr) return Error::New("unsupported type <nil>");
  JSONReflector r(modifier);
  return r.Reflect(type, "", "");
}

Result<openapi::SchemaPtr> InferOpenAPISchema(const Type* type, const SchemaCustomizerFn& customizer) {
  if (type == nullptr) return Error::New("unsupported type <nil>");
  // A new reflector for each call starts with no open records, so an earlier failed walk cannot
  // affect this one.
  OpenAPIReflector r(customizer);
  return r.Reflect(type, "", "");
}

std::optional<std::string> LookupTag(const std::string& tag, std::string_view key) {
  // A temporary Field holding only the tag text reuses the tag parsing of Field::Tag, so both
  // follow the same rules.
  Field f;
  f.tag = tag;
  return f.Tag(key);
}

}  // namespace ravo::tool::utils
