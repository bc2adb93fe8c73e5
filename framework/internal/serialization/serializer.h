// The value encoding of graph checkpoints.
//
// `InternalSerializer` writes any value as a tree of JSON records that carry
// registration names wherever the static type does not tell the concrete
// type (the top of the encoding and every position typed as a value of any
// type), so that the value can be read back as exactly the same type:
//
//   {"Type":{"PointerNum":1,"StructType":"_ravo_message"},
//    "MapValues":{"Role":{"JSONValue":"user"},"Content":null,...}}
//
// Record members, each left out when empty, in this order: "Type",
// "JSONValue" (the JSON of simple values and of types with their own JSON
// form, embedded as is), "MapValues" (entries of a map, keyed by the key's
// JSON text, so a string key keeps its quotes; or the fields of a record by
// declared name), "SliceValues" (elements of a list). Type descriptions have
// "PointerNum", "SimpleType", "StructType", "MapKeyType", "MapValueType" and
// "SliceValueType". Zero values at positions of a fixed type are written as
// null; at the top and at interface positions they are written in full.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "ravo/platform/any.h"

namespace ravo::serialization {

class InternalSerializer {
 public:
  Result<std::string> Marshal(const Any& v) const;

  // Decodes into `dst`, which must be a valid view of a settable value.
  Error Unmarshal(std::string_view data, ValueRef dst) const;

  template <typename T>
  Error Unmarshal(std::string_view data, T* dst) const {
    if (!dst) return Error::New("failed to unmarshal: value must be a non-nil pointer");
    return Unmarshal(data, ValueRef::Of(*dst));
  }

 private:
  Error UnmarshalImpl(std::string_view data, ValueRef dst) const;
};

// Nesting deeper than this is rejected when decoding, so that hostile bytes
// cannot exhaust the stack.
inline constexpr int kMaxDecodeDepth = 1000;

}  // namespace ravo::serialization
