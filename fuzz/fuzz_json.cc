// Arbitrary text given to the JSON reader and the brace formatter must give
// an error or a value, never a crash; what the reader accepts the validator
// accepts too, and writing what was read gives text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ravo/platform/brace_format.h"
#include "ravo/platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = ravo::ParseJSON(in);
  if (parsed.ok()) {
    if (!ravo::ValidJSON(in)) std::abort();
    auto written = ravo::MarshalJSON(*parsed);
    if (written.ok()) {
      auto again = ravo::ParseJSON(*written);
      if (!again.ok() || !ravo::DeepEqual(*again, *parsed)) std::abort();
    }
  }
  (void)ravo::FormatBraces(in, {{"name", ravo::Any(std::string("x"))}, {"n", ravo::Any(3)}});
  return 0;
}
