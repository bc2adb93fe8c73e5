/*
 * Walks the top level of JSON text and hands each member or element to a callback as a view of its
 * raw text, without building values. Open validates the whole text first, which lets Scanner step
 * over strings and nested values with few bounds checks. The member map and the rebuilt object are
 * both made on top of the member walk. The views point into the caller's text, which must outlive
 * them.
 */
#include "ravo/platform/ordered_map.h"

#include "ravo/platform/format.h"

namespace ravo {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A cursor over text already known to be well-formed JSON.
struct Scanner {
  const char* p;
  const char* e;

  void Ws() {
    while (p < e && IsWs(*p)) ++p;
  }
  // Steps over the string starting at p (on its opening quote).
  void SkipString() {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // There is no check against e: validated text has a closing quote.
    ++p;
    while (*p != '"') p += *p == '\\' ? 2 : 1;
    ++p;
  }
  // Steps over one value.
  void SkipValue() {
    if (*p == '"') {
      SkipString();
      return;
    }
    if (*p == '{' || *p == '[') {
      int depth = 0;
      // One counter serves both bracket kinds, since valid text pairs them. Strings are skipped
      // whole, so in [{"a":"]"}] the quoted bracket is not counted and depth runs 1, 2, 1, 0.
      do {
        if (*p == '"') {
          SkipString();
          continue;
        }
        if (*p == '{' || *p == '[') ++depth;
        if (*p == '}' || *p == ']') --depth;
        ++p;
      } while (depth > 0);
      return;
    }
    while (p < e && !IsWs(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  }
};

// Checks the text and positions a scanner on its opening character `open`.
// Sets `null` when the text is null.
Error Open(std::string_view text, std::string_view what, char open, Scanner* s, bool* null) {
  if (!ValidJSON(text)) {
    // ValidJSON gives only yes or no, so the text is parsed again to get the message and offset.
    auto parsed = ParseJSON(text);
    return parsed.ok() ? Error::New("json: invalid JSON text") : parsed.error();
  }
  *s = Scanner{text.data(), text.data() + text.size()};
  s->Ws();
  *null = *s->p == 'n';
  // In valid text a leading n can only be null, which callers treat as having no members.
  if (*null || *s->p == open) return nullptr;
  return Errorf("json: cannot unmarshal %s into value of type %s", JSONKindOf(text), what);
}

}  // namespace

// Judges by the first character after spaces and does not validate; anything unrecognized counts
// as a number, and blank text gives "".
std::string_view JSONKindOf(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsWs(text[i])) ++i;
  if (i == text.size()) return "";
  switch (text[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Error ForEachJSONMember(std::string_view text, std::string_view what,
                        const std::function<Error(const std::string& key, std::string_view value)>& fn) {
  Scanner s{};
  bool null = false;
  if (Error err = Open(text, what, '{', &s, &null)) return err;
  if (null) return nullptr;
  ++s.p;
  // Reused for every member, so the callback must copy a key it wants to keep. Repeated keys are
  // each delivered.
  std::string key;
  for (;;) {
    s.Ws();
    if (*s.p == '}') return nullptr;
    if (*s.p == ',') {
      ++s.p;
      s.Ws();
    }
    const char* key_start = s.p;
    s.SkipString();
    key.clear();
    if (Error err = UnmarshalJSON(std::string_view(key_start, static_cast<size_t>(s.p - key_start)), &key)) {
      return err;
    }
    s.Ws();
    ++s.p;  // ':'
    s.Ws();
    const char* value_start = s.p;
    s.SkipValue();
    if (Error err = fn(key, std::string_view(value_start, static_cast<size_t>(s.p - value_start))))
      return err;
  }
}

// For a repeated key the last value wins. The map is not cleared first, so earlier entries stay.
Error JSONObjectMembers(std::string_view text, std::string_view what, std::map<std::string, std::string_view>* out) {
  return ForEachJSONMember(text, what, [out](const std::string& key, std::string_view value) -> Error {
    (*out)[key] = value;
    return nullptr;
  });
}

Result<std::string> SetJSONMembers(std::string_view object, std::string_view what,
                                   const std::vector<std::pair<std::string, std::string>>& members) {
  OrderedMap<std::string, std::string_view> out;
  Error err = ForEachJSONMember(object, what, [&out](const std::string& key, std::string_view value) -> Error {
    out.Set(key, value);
    return nullptr;
  });
  if (err) return err;
  // These values are JSON text, not plain strings: {"a":1} with the pair b, 2 gives {"a":1,"b":2}.
  // They are inserted unchecked, so callers must pass valid JSON.
  for (const auto& [key, value] : members) out.Set(key, value);
  std::string text = "{";
  for (const auto& [key, value] : out) {
    if (text.size() > 1) text.push_back(',');
    AppendJSONString(text, key);
    text.push_back(':');
    text.append(value);
  }
  text.push_back('}');
  return text;
}

// An error from the callback stops the walk and is returned; null text succeeds with no calls.
Error ForEachJSONElement(std::string_view text, std::string_view what,
                         const std::function<Error(std::string_view value)>& fn) {
  Scanner s{};
  bool null = false;
  if (Error err = Open(text, what, '[', &s, &null)) return err;
  if (null) return nullptr;
  ++s.p;
  for (;;) {
    s.Ws();
    if (*s.p == ']') return nullptr;
    if (*s.p == ',') {
      ++s.p;
      s.Ws();
    }
    const char* value_start = s.p;
    s.SkipValue();
    if (Error err = fn(std::string_view(value_start, static_cast<size_t>(s.p - value_start)))) return err;
  }
}

}  // namespace ravo
