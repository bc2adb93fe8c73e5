// The binary record encoding of agent checkpoints and of the agent kit's
// graph checkpoints.
//
// Written and read in one pass, each type by a plan worked out once per
// process from its description. Like the internal serializer it is
// self-describing where the static type does not fix the concrete type (the
// top of the record and every position of any type), with types from the
// same registry; unlike it, everything else is written by the static type
// alone and compactly:
//
//   record  = "RVB" version(2) value-of-any-type
//   any     = typeref value          typeref 0: no value
//   typeref = uvarint                k = the (k-1)th type of this record; the
//                                    next free number is followed by its
//                                    definition: 5 hash32 shape32 (a
//                                    registered type by the hash of its
//                                    name) | 1 name shape32 (by its name,
//                                    where two names share a hash) |
//                                    2 ref elem | 3 list elem | 4 map key value
//   bool    = 0 | 1                  ints: zigzag uvarint; uints: uvarint;
//                                    floats: 4 or 8 bytes little-endian
//   string  = uvarint h              h%4 == 0: h/4 bytes follow; h odd: the
//                                    (h/2)th remembered string again (every
//                                    string of 4 bytes or more is remembered);
//                                    h == 2: a UUID as 16 bytes; h == 6:
//                                    pieces (below)
//   pieces  = uvarint n, n pieces    a piece is uvarint p: p even: p/2 bytes
//                                    follow; p%4 == 1: the (p/4)th remembered
//                                    string; p%4 == 3: the 16 bytes of the
//                                    (p/4)th remembered string, a UUID
//   list    = uvarint n, n values    map = uvarint n, n (key, value) pairs
//   ref     = 0 | 1 value | k        k >= 2: the (k-2)th object written
//                                    through a reference, shared again;
//                                    optionals are 0 | 1 value
//   record  = presence-bits, the present fields' values
//
// shape32 is a fingerprint of how the type is coded: kinds, and the field
// names of every record reached from it without a position of any type.
// Reading checks it against the reader's own types, so records need no
// shape of their own.
//
// Byte strings travel as bytes; zero-valued fields are left out; each type
// is defined once per record; a string or an object met again is a
// reference; interrupt IDs travel as 16 bytes. A nested record (the graph
// checkpoint an agent checkpoint keeps) is a string that holds again texts
// and IDs written before it: it is written as pieces that refer to them.
// Types with their own JSON form travel as that text, unless they have a
// stand-in record form (RecordForm), which is written instead.
//
// Decoding checks every length against what remains, limits nesting and the
// bytes that pieces may add up to, and reports unknown formats, older and
// newer versions by name. Records are readable by builds with the same
// registered names and record fields; a changed shape is a clear error.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "ravo/platform/any.h"

namespace ravo::serialization {

Result<std::string> MarshalBinary(const Any& v);
// The same record for the value of type `t` at `p` (no value: t null), read
// where it is instead of through an Any that holds it.
Result<std::string> MarshalBinary(const Type* t, const void* p);

// Decodes into `dst`; the assignment rules of InternalSerializer::Unmarshal.
Error UnmarshalBinary(std::string_view data, ValueRef dst);

template <typename T>
Error UnmarshalBinary(std::string_view data, T* dst) {
  if (!dst) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  return UnmarshalBinary(data, ValueRef::Of(*dst));
}

// The same into a destination that holds what its type's default
// constructor makes (a record just declared, say), which is then filled as it
// is instead of being reset first.
Error UnmarshalBinaryFresh(std::string_view data, ValueRef dst);

// The version of the binary records this build writes and the newest it reads.
inline constexpr int kBinaryVersion = 2;
// Nesting deeper than this is rejected when decoding binary records.
inline constexpr int kMaxBinaryDepth = 200;

}  // namespace ravo::serialization
