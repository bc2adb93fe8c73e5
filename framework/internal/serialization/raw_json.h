// A read-only view of JSON text that is walked in place.
//
// The checkpoint decoder needs the record tree's structure (objects, lists,
// member names) but hands the leaves ("JSONValue") to the typed JSON reader
// as text. Building a document tree first would parse every leaf twice and
// allocate a node per value; this view instead validates the text once,
// without recursion, and then walks members and elements as sub-views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/error.h"

namespace ravo::serialization {

class RawJSON {
 public:
  RawJSON() = default;

  // Validates `text` as exactly one JSON value (surrounding white space
  // allowed), nested at most `maxDepth` levels. `ends` receives, for every
  // opening bracket, the offset just past its closing one; it must outlive
  // the views, which use it to step over nested values in constant time.
  static Result<RawJSON> Parse(std::string_view text, int maxDepth, std::vector<uint32_t>* ends);

  bool is_null() const { return text_ == "null"; }
  bool is_object() const { return !text_.empty() && text_.front() == '{'; }
  bool is_array() const { return !text_.empty() && text_.front() == '['; }
  bool is_string() const { return !text_.empty() && text_.front() == '"'; }
  // The value's own text.
  std::string_view text() const { return text_; }
  std::string dump() const { return std::string(text_); }

  // The member `name` of an object, or nullopt (also for members that are null).
  std::optional<RawJSON> Member(std::string_view name) const;
  // The decoded text of a string value.
  Result<std::string> String() const;
  // An unsigned integer value; nullopt for anything else.
  std::optional<uint64_t> Uint() const;

  // Calls fn(key, value) for each member of an object; stops at an error.
  template <typename F>
  Error ForEachMember(F&& fn) const {
    size_t pos = 1;
    for (;;) {
      pos = SkipSpace(pos);
      if (pos >= text_.size() || text_[pos] == '}') return nullptr;
      if (text_[pos] == ',') pos = SkipSpace(pos + 1);
      size_t keyEnd = End(pos);
      RawJSON key = Sub(pos, keyEnd);
      pos = SkipSpace(keyEnd);
      pos = SkipSpace(pos + 1);  // the colon
      size_t valEnd = End(pos);
      auto name = key.String();
      if (!name.ok()) return name.error();
      if (Error e = fn(*name, Sub(pos, valEnd))) return e;
      pos = valEnd;
    }
  }

  // Calls fn(value) for each element of a list; stops at an error.
  template <typename F>
  Error ForEachElement(F&& fn) const {
    size_t pos = 1;
    for (;;) {
      pos = SkipSpace(pos);
      if (pos >= text_.size() || text_[pos] == ']') return nullptr;
      if (text_[pos] == ',') pos = SkipSpace(pos + 1);
      size_t end = End(pos);
      if (Error e = fn(Sub(pos, end))) return e;
      pos = end;
    }
  }

 private:
  RawJSON(std::string_view text, const char* base, const uint32_t* ends) : text_(text), base_(base), ends_(ends) {}
  RawJSON Sub(size_t from, size_t to) const { return RawJSON(text_.substr(from, to - from), base_, ends_); }
  size_t SkipSpace(size_t pos) const;
  // The end of the (already validated) value starting at `pos`.
  size_t End(size_t pos) const;

  std::string_view text_;
  const char* base_ = nullptr;      // start of the whole document
  const uint32_t* ends_ = nullptr;  // closing offsets by opening offset, in the document
};

}  // namespace ravo::serialization
