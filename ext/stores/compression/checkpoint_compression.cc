/*
 * Packs a checkpoint into the stored envelope, as one zstd frame where that is smaller, and
 * unpacks it again. Sealing picks a zstd call by dictionary and level and falls back to the raw
 * codec. Opening checks codec, announced size and dictionary ID, in this order, before it
 * allocates the output. The zstd contexts are kept per thread and reused, while the dictionary is
 * prepared at first use and shared by all threads.
 */
#include "ravo/ext/stores/compression/checkpoint_compression.h"

#include <zdict.h>
#include <zstd.h>

#include <memory>

#include "ravo/platform/format.h"

namespace ravo::store {

namespace {

// No checkpoint is larger; a frame that says so is refused before any
// memory is taken for it.
constexpr unsigned long long kMaxCheckPointBytes = 1ull << 30;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// A zstd context must not serve two threads at once, hence one per thread, freed when the thread
// ends. Each call here makes a whole frame, so nothing of the previous checkpoint carries over.
ZSTD_CCtx* ThreadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
  return c.get();
}
ZSTD_DCtx* ThreadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> c(ZSTD_createDCtx());
  return c.get();
}

// The built-in dictionary, prepared once per compression level in use
// (only the default level is kept prepared; others are made per call).
struct Dictionaries {
  // Must stay the first member: the ones below are initialised from it, in declaration order.
  std::string_view bytes = BuiltInDictionary();
  uint32_t id = DictionaryID(bytes);
  ZSTD_DDict* ddict = bytes.empty() ? nullptr : ZSTD_createDDict(bytes.data(), bytes.size());
  // The level is fixed into a prepared dictionary; this 3 and the `Level == 3` test in
  // SealCheckPoint must change together.
  ZSTD_CDict* cdict3 = bytes.empty() ? nullptr : ZSTD_createCDict(bytes.data(), bytes.size(), 3);
};
const Dictionaries& Dicts() {
  static const Dictionaries* d = new Dictionaries();  // lives for the process
  return *d;
}

}  // namespace

uint32_t DictionaryID(std::string_view dictionary) {
  return dictionary.empty() ? 0 : ZDICT_getDictID(dictionary.data(), dictionary.size());
}

std::string SealCheckPoint(std::string_view checkpoint, const CompressionOptions& compression) {
  if (!compression.Enabled || checkpoint.size() < compression.MinBytes) return Seal(checkpoint, kCodecRaw);
  // Room for the worst case, so that input which grows still fits.
  std::string frame(ZSTD_compressBound(checkpoint.size()), '\0');
  ZSTD_CCtx* cctx = ThreadCCtx();
  size_t n = 0;
  const Dictionaries& d = Dicts();
  // The call with a prepared dictionary takes no level, so other levels, such as 19, go to the
  // next branch, which loads the dictionary anew each time.
  if (compression.Dictionary && d.cdict3 != nullptr && compression.Level == 3) {
    n = ZSTD_compress_usingCDict(cctx, frame.data(), frame.size(), checkpoint.data(), checkpoint.size(), d.cdict3);
  } else if (compression.Dictionary && !d.bytes.empty()) {
    n = ZSTD_compress_usingDict(cctx, frame.data(), frame.size(), checkpoint.data(), checkpoint.size(),
                                d.bytes.data(), d.bytes.size(), compression.Level);
  } else {
    n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), checkpoint.data(), checkpoint.size(),
                          compression.Level);
  }
  // A failure to compress, or no gain, keeps the checkpoint as it is.
  if (ZSTD_isError(n) || n >= checkpoint.size()) return Seal(checkpoint, kCodecRaw);
  frame.resize(n);
  return Seal(frame, kCodecZstd);
}

Result<std::string> SealCheckPointWithin(std::string_view checkpoint, const CompressionOptions& compression,
                                         size_t maxBytes, std::string_view where) {
  std::string sealed = SealCheckPoint(checkpoint, compression);
  // The limit applies to the sealed bytes, envelope included, so a checkpoint above `maxBytes`
  // still passes if it compresses well enough.
  if (sealed.size() > maxBytes) {
    return Errorf("%s: set: the entry of %d bytes is larger than the server allows (%d bytes); the stored "
                  "checkpoint is unchanged",
                  where, sealed.size(), maxBytes);
  }
  return sealed;
}

Result<std::string> OpenCheckPoint(std::string_view stored, std::string_view where) {
  auto opened = Open(stored, where);
  if (!opened.ok()) return opened.error();
  if (opened->codec == kCodecRaw) return std::string(opened->payload);
  if (opened->codec != kCodecZstd) {
    return Errorf("%s: %w (codec %d is unknown to this build)", where, ErrNewerFormat, int(opened->codec));
  }
  const std::string_view frame = opened->payload;
  // The size comes from the frame header, so it must be known and at most 1 GiB before `out` is
  // allocated from it: 2^40 is refused here.
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxCheckPointBytes) {
    return Errorf("%s: %w (not a compressed checkpoint)", where, ErrCorrupt);
  }
  const Dictionaries& d = Dicts();
  const unsigned dictID = ZSTD_getDictID_fromFrame(frame.data(), frame.size());
  // Replacing the built-in dictionary by one with another ID sends entries sealed with the old one
  // here.
  if (dictID != 0 && (d.ddict == nullptr || dictID != d.id)) {
    return Errorf("%s: %w (compressed with dictionary %d, unknown to this build)", where, ErrNewerFormat,
                  int64_t(dictID));
  }
  std::string out(static_cast<size_t>(size), '\0');
  ZSTD_DCtx* dctx = ThreadDCtx();
  const size_t n = dictID != 0
                       ? ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), frame.data(), frame.size(), d.ddict)
                       : ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != out.size()) {
    return Errorf("%s: %w (%s)", where, ErrCorrupt,
                  ZSTD_isError(n) ? std::string(ZSTD_getErrorName(n)) : std::string("short frame"));
  }
  return out;
}

Result<std::string> TrainDictionary(const std::vector<std::string>& samples, size_t capacity) {
  std::string all;
  std::vector<size_t> sizes;
  for (const auto& s : samples) {
    // The trainer takes the samples as one block, and `sizes` tells it where each ends.
    all += s;
    sizes.push_back(s.size());
  }
  std::string dict(capacity, '\0');
  const size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), all.data(), sizes.data(),
                                         static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) return Errorf("cannot train a dictionary: %s", std::string(ZDICT_getErrorName(n)));
  dict.resize(n);
  return dict;
}

}  // namespace ravo::store
