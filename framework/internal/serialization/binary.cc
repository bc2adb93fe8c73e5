#include "framework/internal/serialization/binary.h"

#include <nlohmann/json.hpp>

#include "framework/internal/serialization/serializer.h"
#include "platform/format.h"

namespace ravo::serialization {
namespace {

// Walks the CBOR item structure without building anything, rejecting
// truncated items, impossible lengths and nesting deeper than the decoder
// allows, before the recursive reader sees the bytes.
Error CheckStructure(std::string_view d) {
  std::vector<int64_t> stack{1};  // items left per open container; -1: until a break
  size_t i = 0;
  auto bad = [](const char* why) { return Errorf("failed to unmarshal: invalid binary record: %s", why); };
  while (!stack.empty()) {
    if (stack.back() == 0) {
      stack.pop_back();
      continue;
    }
    if (i >= d.size()) return bad("truncated");
    auto b = static_cast<uint8_t>(d[i++]);
    if (b == 0xff) {
      if (stack.back() != -1) return bad("unexpected break");
      stack.pop_back();
      continue;
    }
    if (stack.back() > 0) --stack.back();
    int major = b >> 5, info = b & 31;
    uint64_t val = 0;
    bool indefinite = false;
    if (info < 24) {
      val = static_cast<uint64_t>(info);
    } else if (info <= 27) {
      size_t n = size_t{1} << (info - 24);
      if (d.size() - i < n) return bad("truncated");
      for (size_t k = 0; k < n; ++k) val = (val << 8) | static_cast<uint8_t>(d[i++]);
    } else if (info == 31) {
      indefinite = true;
    } else {
      return bad("reserved header");
    }
    switch (major) {
      case 2:
      case 3:
        if (indefinite) {
          stack.push_back(-1);
        } else {
          if (val > d.size() - i) return bad("length beyond the data");
          i += static_cast<size_t>(val);
        }
        break;
      case 4:
      case 5:
        if (indefinite) {
          stack.push_back(-1);
        } else {
          // Every item takes at least one byte.
          if (val > d.size() - i || (major == 5 && val * 2 > d.size() - i)) return bad("length beyond the data");
          stack.push_back(static_cast<int64_t>(major == 5 ? val * 2 : val));
        }
        break;
      case 6:
        stack.push_back(1);
        break;
      case 7:
        if (indefinite) return bad("unexpected break");
        break;
      default:
        if (indefinite) return bad("indefinite integer");
    }
    if (stack.size() > static_cast<size_t>(kMaxDecodeDepth) * 3) return bad("nested too deeply");
  }
  if (i != d.size()) return bad("trailing data");
  return nullptr;
}

}  // namespace

// The binary form is the CBOR image of the record tree the internal
// serializer builds, so both encodings share one set of rules and names.
Result<std::string> MarshalBinary(const Any& v) {
  auto text = InternalSerializer().Marshal(v);
  if (!text.ok()) return text.error();
  try {
    auto tree = nlohmann::json::parse(*text);
    std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(tree);
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Errorf("failed to marshal: %s", e.what());
  }
}

Error UnmarshalBinary(std::string_view data, ValueRef dst) {
  if (!dst.valid()) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  if (Error e = CheckStructure(data)) return e;
  std::string text;
  try {
    auto tree = nlohmann::json::from_cbor(data.begin(), data.end(), /*strict=*/true, /*allow_exceptions=*/false);
    if (tree.is_discarded()) return Error::New("failed to unmarshal: invalid binary record");
    text = tree.dump();
  } catch (const std::exception& e) {
    return Errorf("failed to unmarshal: %s", e.what());
  }
  return InternalSerializer().Unmarshal(text, dst);
}

}  // namespace ravo::serialization
