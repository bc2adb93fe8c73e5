// Shared pieces of the two checkpoint encodings: how a decoded value is put
// into the slot it was read for.
#pragma once

#include "ravo/platform/any.h"

namespace ravo::serialization {

inline bool IsPointerKind(const Type* t) {
  return t && (t->kind() == Kind::Pointer || t->kind() == Kind::Optional);
}

// Assigns a decoded value to a slot, by these rules in order: an absent
// value sets the zero value; a value of the slot's type (or any value into a
// slot of any type) is assigned; an absent reference slot is allocated and
// the rules apply to its target; a reference value is followed (an absent
// one sets the zero value); scalars convert within their family. Otherwise
// "cannot assign %s to %s".
Error AssignInto(ValueRef dst, const Any& v);

}  // namespace ravo::serialization
