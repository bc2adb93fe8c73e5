// Arbitrary bytes given to the event-stream reader, cut into chunks at
// arbitrary places, must give events or an error, never a crash, a hang or a
// line longer than the limit. The first byte chooses the chunk sizes and the
// line limit, so that line ends split across chunks and the limit are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ravo/platform/eof.h"
#include "ravo/platform/sse.h"

namespace {

class Chunks : public ravo::sse::ChunkSource {
 public:
  Chunks(std::string_view data, size_t step) : data_(data), step_(step) {}
  ravo::Result<std::string> Read() override {
    if (data_.empty()) return ravo::ErrEOF;
    // Sizes cycle through 0 .. step so that empty chunks appear too.
    size_t n = std::min(data_.size(), next_);
    next_ = next_ >= step_ ? 0 : next_ + 1;
    std::string out(data_.substr(0, n));
    data_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view data_;
  size_t step_, next_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + (data[0] & 0x0f);
  const size_t maxLine = (data[0] & 0x10) ? 64 : ravo::sse::kDefaultMaxLine;
  ravo::sse::Reader reader(std::make_unique<Chunks>(
                               std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), step),
                           maxLine);
  for (size_t i = 0; i <= size; ++i) {
    auto ev = reader.Next();
    if (!ev.ok()) return 0;
    if (ev->data.size() > maxLine) std::abort();
  }
  // More events than input bytes cannot be.
  std::abort();
}
