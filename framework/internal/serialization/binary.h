// The binary record encoding of agent checkpoints and of the agent kit's
// graph checkpoints.
//
// Written and read in one pass straight from the type descriptions. Like the
// internal serializer it is self-describing where the static type does not
// fix the concrete type (the top of the record and every position of any
// type), with names from the same registry; unlike it, everything else is
// written by the static type alone and compactly:
//
//   record  = "RVB" version(1) value-of-any-type
//   any     = typeref value          typeref 0: no value
//   typeref = uvarint                k = the (k-1)th type of this record; the
//                                    next free number is followed by its
//                                    definition: 1 name | 2 ref elem |
//                                    3 list elem | 4 map key value
//   bool    = 0 | 1                  ints: zigzag uvarint; uints: uvarint;
//                                    floats: 4 or 8 bytes little-endian
//   string  = uvarint h              h%4 == 0: h/4 bytes follow; h odd: the
//                                    (h/2)th remembered string again (every
//                                    string of 4 bytes or more is remembered);
//                                    h == 6: a UUID as 16 bytes
//   list    = uvarint n, n values    map = uvarint n, n (key, value) pairs
//   ref     = 0 | 1 value | k        k >= 2: the (k-2)th object written
//                                    through a reference, shared again;
//                                    optionals are 0 | 1 value
//   record  = shaperef presence-bits present field values
//   shaperef= uvarint                the next free number is followed by a
//                                    32-bit fingerprint of the field names
//
// Byte strings travel as bytes; zero-valued fields are left out; each type
// name and each record shape is written once per record; a string or an
// object met again is a reference, so a nested record (the graph
// checkpoint that an agent checkpoint keeps in two places) is stored once;
// interrupt IDs travel as 16 bytes. Types with their own
// JSON form travel as that text, unless they have a stand-in record form
// (RecordForm), which is written instead.
//
// Decoding checks every length against what remains, limits nesting, and
// reports unknown formats and newer versions by name. Records are readable
// by builds with the same record shapes; a changed shape is a clear error.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "ravo/platform/any.h"

namespace ravo::serialization {

Result<std::string> MarshalBinary(const Any& v);

// Decodes into `dst`; the assignment rules of InternalSerializer::Unmarshal.
Error UnmarshalBinary(std::string_view data, ValueRef dst);

template <typename T>
Error UnmarshalBinary(std::string_view data, T* dst) {
  if (!dst) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  return UnmarshalBinary(data, ValueRef::Of(*dst));
}

// The version of the binary records this build writes and the newest it reads.
inline constexpr int kBinaryVersion = 1;
// Nesting deeper than this is rejected when decoding binary records.
inline constexpr int kMaxBinaryDepth = 200;

}  // namespace ravo::serialization
