// Compression of stored checkpoints, for every durable store.
//
// A store that may compress seals what it writes with `SealCheckPoint` and
// opens what it reads with `OpenCheckPoint`. Both keep the stored-bytes
// envelope of framework/store/envelope.h; compression is its codec byte:
//
//   codec 0  the payload is the checkpoint as it is
//   codec 1  the payload is one zstd frame of the checkpoint, made with the
//            dictionary whose ID the frame names, or with none (ID 0)
//
// so entries written before compression was switched on (or by a store that
// never compresses) still read, and a reader meets a frame made with a
// dictionary it lacks as "written by a newer format version", not as damage.
//
// A dictionary trained on the program's own checkpoints can be built into
// the program (checkpoint_dictionary.cc); checkpoints are small records with
// long repeated names, where a dictionary gains most.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/framework/store/envelope.h"
#include "ravo/platform/error.h"

namespace ravo::store {

inline constexpr uint8_t kCodecZstd = 1;

struct CompressionOptions {
  bool Enabled = false;    // off: checkpoints are sealed as they are
  int Level = 3;           // zstd level
  bool Dictionary = true;  // use the built-in dictionary when there is one
  size_t MinBytes = 64;    // smaller checkpoints are sealed as they are
};

// The stored form of `checkpoint`: a zstd frame behind codec 1 when
// compression is on and makes the entry smaller, otherwise codec 0.
std::string SealCheckPoint(std::string_view checkpoint, const CompressionOptions& compression);

// SealCheckPoint for a store whose server takes entries of at most
// `maxBytes`: a larger entry is refused with an error that starts with
// `where` and says nothing was written.
Result<std::string> SealCheckPointWithin(std::string_view checkpoint, const CompressionOptions& compression,
                                         size_t maxBytes, std::string_view where);

// The checkpoint inside `stored`, whichever codec sealed it. `where` starts
// every error text (store and checkpoint ID, see Where).
Result<std::string> OpenCheckPoint(std::string_view stored, std::string_view where);

// The dictionary built into this program; empty when it has none.
std::string_view BuiltInDictionary();
// The ID a dictionary carries in its header (0 for none or raw content).
uint32_t DictionaryID(std::string_view dictionary);

// A dictionary of at most `capacity` bytes trained on `samples`; the tool
// that makes the built-in one uses it.
Result<std::string> TrainDictionary(const std::vector<std::string>& samples, size_t capacity);

}  // namespace ravo::store
