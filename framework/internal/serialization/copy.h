// A typed deep copy of a value, with the checkpoint encoders' rules.
//
// The copy equals what encoding the value and decoding it again would give,
// without the bytes: references are followed into fresh objects, values of
// any type are copied as their concrete types, fields that encoders skip are
// left at their zero values, and a type with its own JSON form is copied
// through that form. It fails where encoding would: a value of any type
// whose type is not registered ("unknown type: %v"), or a value the
// encodings have no form for.
//
// Stateless; safe for concurrent use (the source must not change meanwhile).
#pragma once

#include "ravo/platform/any.h"

namespace ravo::serialization {

Result<Any> DeepCopy(const Any& v);

}  // namespace ravo::serialization
