// The JSON forms of the two schema records (jsonschema::Schema and
// openapi::Schema) are driven by one table of keywords each: a keyword's
// name and the record member it lives in. The table gives the writing order,
// the reading dispatch and the "is it set" test in one place; this header
// holds the per-member-type rules both records share.
//
// A `Codec` supplies the record type and its recursive entry points:
//   using Schema = ...;
//   static Error Write(const Schema&, std::string& out, int depth);
//   static Error Read(std::string_view text, Schema* out, int depth);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"

namespace ravo::schema_json_internal {

// A number kept as its decimal text.
template <class S>
struct NumberText {
  // The wrapper gives this member a type of its own in the variant. As a bare std::string member
  // it would be written as a quoted string; wrapped, its text goes out as a number.
  std::string S::*m;
};

// The alternatives are pointers to members, so one table entry serves every record of type S. The
// functions below choose their rule by the alternative's type; a new one without a branch of its
// own falls into their last, generic branch, which in IsSet requires empty().
template <class S>
using Member =
    std::variant<std::string S::*, NumberText<S>, bool S::*, uint64_t S::*, std::optional<uint64_t> S::*,
                 std::optional<double> S::*, Any S::*, std::vector<Any> S::*, std::vector<std::string> S::*,
                 std::map<std::string, std::vector<std::string>> S::*, std::shared_ptr<S> S::*,
                 std::vector<std::shared_ptr<S>> S::*, std::map<std::string, std::shared_ptr<S>> S::*,
                 std::optional<OrderedMap<std::string, std::shared_ptr<S>>> S::*>;

template <class S>
struct Keyword {
  // Only a view is held, so the characters must outlive the table, as string literals do.
  std::string_view name;
  Member<S> member;
};

// Whether `text` is a JSON number literal.
bool IsJSONNumber(std::string_view text);

// Appends `"name":`, preceded by a comma unless it is the first member.
inline void AppendKey(std::string& out, std::string_view name, bool* first) {
  if (!*first) out += ',';
  *first = false;
  out += '"';
  out += name;  // keyword names need no escaping
  out += "\":";
}

// The value is encoded before anything is appended, so a failure leaves `out` as it was.
template <class T>
Error AppendJSON(std::string& out, const T& v) {
  auto text = MarshalJSON(v);
  if (!text.ok()) return text.error();
  out += *text;
  return nullptr;
}

// Decides whether a keyword appears at all. False, 0, empty text, an empty container, a null
// pointer and an empty Any count as unset. An optional counts as set whenever it holds a value: 0
// in a uint64_t is omitted, but 0 in an optional<uint64_t> is written, and an optional map with no
// entries is written as {}.
template <class S>
bool IsSet(const Keyword<S>& kw, const S& s) {
  return std::visit(
      [&](auto m) -> bool {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, NumberText<S>>) {
          return !(s.*(m.m)).empty();
        } else {
          const auto& v = s.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>)
            return v;
          else if constexpr (std::is_same_v<V, uint64_t>)
            return v != 0;
          else if constexpr (std::is_same_v<V, Any>)
            return v.has_value();
          else if constexpr (std::is_same_v<V, std::shared_ptr<S>>)
            return v != nullptr;
          else if constexpr (types_internal::IsOptional<V>::value)
            return v.has_value();
          else
            return !v.empty();
        }
      },
      kw.member);
}

// Lists and maps may hold null pointers; writing null keeps the entry's position or key. The depth
// is passed on unchanged because the caller has already counted the level.
template <class Codec, class S>
Error WriteSchemaPtr(const std::shared_ptr<S>& p, std::string& out, int depth) {
  if (!p) {
    out += "null";
    return nullptr;
  }
  return Codec::Write(*p, out, depth);
}

// Entries follow the map's own iteration order, which for std::map means sorted by key.
template <class Codec, class Map>
Error WriteSchemaMap(const Map& m, std::string& out, int depth) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    // These keys come from the data, so they are encoded as JSON strings, unlike the fixed keyword
    // names.
    if (Error err = AppendJSON(out, k)) return err;
    out += ':';
    if (Error err = WriteSchemaPtr<Codec>(v, out, depth)) return err;
  }
  out += '}';
  return nullptr;
}

// Writes the keyword (key and value) when it is set. `depth` is the nesting
// level of the record that holds it.
template <class Codec, class S = typename Codec::Schema>
Error WriteKeyword(const Keyword<S>& kw, const S& s, std::string& out, bool* first, int depth) {
  // This test has to come before AppendKey, or an unset keyword would leave a key without a value.
  // It also guarantees that the optionals and the pointer dereferenced below hold something.
  if (!IsSet(kw, s)) return nullptr;
  // The key is already in `out` if the value then fails, so after an error the text is incomplete
  // and must be discarded.
  AppendKey(out, kw.name, first);
  return std::visit(
      [&](auto m) -> Error {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, NumberText<S>>) {
          const std::string& text = s.*(m.m);
          // The member is a plain string that code can fill without going through ReadKeyword. The
          // text is pasted in unquoted, so something like "01" would make the whole document
          // malformed.
          if (!IsJSONNumber(text)) return Errorf("json: invalid number literal %q", text);
          out += text;
          return nullptr;
        } else {
          const auto& v = s.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            // A false value never gets this far, because IsSet has filtered it out.
            out += "true";
            return nullptr;
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            out += std::to_string(v);
            return nullptr;
          } else if constexpr (std::is_same_v<V, std::optional<uint64_t>>) {
            out += std::to_string(*v);
            return nullptr;
          } else if constexpr (std::is_same_v<V, std::shared_ptr<S>>) {
            // A child is one level below its holder. Entries of lists and maps also get depth + 1,
            // so the container adds no level of its own.
            return Codec::Write(*v, out, depth + 1);
          } else if constexpr (std::is_same_v<V, std::vector<std::shared_ptr<S>>>) {
            out += '[';
            for (size_t i = 0; i < v.size(); ++i) {
              if (i) out += ',';
              if (Error err = WriteSchemaPtr<Codec>(v[i], out, depth + 1)) return err;
            }
            out += ']';
            return nullptr;
          } else if constexpr (std::is_same_v<V, std::map<std::string, std::shared_ptr<S>>>) {
            return WriteSchemaMap<Codec>(v, out, depth + 1);
          } else if constexpr (std::is_same_v<V,
                                              std::optional<OrderedMap<std::string, std::shared_ptr<S>>>>) {
            return WriteSchemaMap<Codec>(*v, out, depth + 1);
          } else {
            // Strings, doubles, Any values and the string collections use the general encoder,
            // whose error is passed on, for instance for an infinite double.
            return AppendJSON(out, v);
          }
        }
      },
      kw.member);
}

// Reads into a fresh record and hands it over only on success, so a failed read leaves the old
// pointer in place. A null clears it.
template <class Codec, class S = typename Codec::Schema>
Error ReadSchemaPtr(std::string_view text, std::shared_ptr<S>* out, int depth) {
  if (JSONKindOf(text) == "null") {
    out->reset();
    return nullptr;
  }
  auto p = std::make_shared<S>();
  if (Error err = Codec::Read(text, p.get(), depth)) return err;
  *out = std::move(p);
  return nullptr;
}

// Reads the keyword's value text (one well-formed JSON value) into `s`.
template <class Codec, class S = typename Codec::Schema>
Error ReadKeyword(const Keyword<S>& kw, std::string_view text, S& s, int depth) {
  return std::visit(
      [&](auto m) -> Error {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, NumberText<S>>) {
          std::string_view kind = JSONKindOf(text);
          // Here null leaves the member unchanged, whereas for a schema pointer it clears the
          // member.
          if (kind == "null") return nullptr;
          if (kind == "number") {
            s.*(m.m) = std::string(text);
            return nullptr;
          }
          // A quoted number is accepted too: "1.50" in quotes is stored as 1.50 and later written
          // without quotes, its trailing zero kept. Decoding comes first so that the check sees
          // the text with its escapes resolved.
          if (kind == "string") {
            std::string number;
            if (Error err = UnmarshalJSON(text, &number)) return err;
            if (!IsJSONNumber(number)) return Errorf("json: invalid number literal %q", number);
            s.*(m.m) = std::move(number);
            return nullptr;
          }
          return Errorf("json: cannot unmarshal %s into value of type number", kind);
        } else {
          auto& v = s.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::shared_ptr<S>>) {
            return ReadSchemaPtr<Codec>(text, &v, depth + 1);
          } else if constexpr (std::is_same_v<V, std::vector<std::shared_ptr<S>>>) {
            // Clearing makes a second read replace the list instead of extending it. Each slot is
            // added before its element is read, so an element that fails leaves a null entry at
            // the end.
            v.clear();
            return ForEachJSONElement(text, TypeOf<V>()->String(), [&](std::string_view e) -> Error {
              return ReadSchemaPtr<Codec>(e, &v.emplace_back(), depth + 1);
            });
          } else if constexpr (std::is_same_v<V, std::map<std::string, std::shared_ptr<S>>>) {
            v.clear();
            return ForEachJSONMember(text, TypeOf<V>()->String(),
                                     [&](const std::string& key, std::string_view e) -> Error {
                                       // A key that arrives twice addresses the same slot, so the
                                       // later value replaces the earlier one.
                                       return ReadSchemaPtr<Codec>(e, &v[key], depth + 1);
                                     });
          } else if constexpr (std::is_same_v<V,
                                              std::optional<OrderedMap<std::string, std::shared_ptr<S>>>>) {
            // The optional keeps null apart from {}: null empties it and the keyword is not
            // written again, while {} leaves an empty map that is written as {}.
            if (JSONKindOf(text) == "null") {
              v.reset();
              return nullptr;
            }
            // This drops earlier entries and makes the optional hold a map before any member is
            // read, which is what preserves {}.
            auto& map = v.emplace();
            return ForEachJSONMember(text, TypeOf<V>()->String(),
                                     [&](const std::string& key, std::string_view e) -> Error {
                                       return ReadSchemaPtr<Codec>(e, &map[key], depth + 1);
                                     });
          } else {
            // The member's own type sets the accepted range here, so -1 for a uint64_t is refused
            // with an error.
            return UnmarshalJSON(text, &v);
          }
        }
      },
      kw.member);
}

// The keyword of `table` named `name`, or nullptr.
template <class S, size_t N>
const Keyword<S>* FindKeyword(const Keyword<S> (&table)[N], std::string_view name) {
  // Names are compared exactly, including case, and the first match wins. The result points into
  // the table and is valid as long as the table is.
  for (const Keyword<S>& kw : table) {
    if (kw.name == name) return &kw;
  }
  return nullptr;
}

}  // namespace ravo::schema_json_internal
