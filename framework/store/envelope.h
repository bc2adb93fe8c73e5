// The byte layout in which durable stores keep a checkpoint, so that a
// reader can tell bytes it does not know, or bytes of a newer build, from
// bytes that were damaged:
//
//   offset 0  "rvck"        marker
//          4  version       1 (readers refuse higher versions)
//          5  codec         0: the payload is the checkpoint as it is
//          6  CRC-32        of the payload (IEEE polynomial), little-endian
//         10  payload
//
// A store seals what it writes and opens what it reads; the in-memory
// stores keep bytes as they are. Codecs other than 0 (compression) are read
// by the stores that write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ravo/platform/error.h"

namespace ravo::store {

inline constexpr std::string_view kEnvelopeMarker = "rvck";
inline constexpr uint8_t kEnvelopeVersion = 1;
inline constexpr uint8_t kCodecRaw = 0;
inline constexpr size_t kEnvelopeHeaderSize = 10;

// The envelope's failures, tested with `Is`.
extern const Error ErrUnknownFormat;  // "not a stored checkpoint of this program"
extern const Error ErrNewerFormat;    // "written by a newer format version"
extern const Error ErrCorrupt;        // "stored bytes are corrupt"

uint32_t Crc32(std::string_view bytes);

// The stored form of `payload` with `codec` in its header.
std::string Seal(std::string_view payload, uint8_t codec = kCodecRaw);

struct Opened {
  uint8_t codec = kCodecRaw;
  std::string_view payload;  // a view into the stored bytes
};
// Checks marker, version and checksum. `where` starts every error text
// (see Where below).
Result<Opened> Open(std::string_view stored, std::string_view where);
// Open for stores that write only codec 0: the checkpoint itself.
Result<std::string> OpenRaw(std::string_view stored, std::string_view where);

// "<store>: checkpoint[<id>]", the start of a store's error texts.
std::string Where(std::string_view store, std::string_view checkPointID);

// `url` with the password of its user part (scheme://user:password@host)
// replaced by "***"; other text unchanged.
std::string RedactURL(std::string_view url);

}  // namespace ravo::store
