// The binary record encoding of agent checkpoints.
//
// Self-describing like the internal serializer (registration names stand
// wherever the static type does not fix the concrete type, and they come from
// the same registry), but written as CBOR rather than JSON text, so that
// numbers, strings and nested records travel without JSON escaping and
// re-parsing.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "platform/any.h"

namespace ravo::serialization {

Result<std::string> MarshalBinary(const Any& v);

// Decodes into `dst`; the same rules as InternalSerializer::Unmarshal.
Error UnmarshalBinary(std::string_view data, ValueRef dst);

template <typename T>
Error UnmarshalBinary(std::string_view data, T* dst) {
  if (!dst) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  return UnmarshalBinary(data, ValueRef::Of(*dst));
}

}  // namespace ravo::serialization
