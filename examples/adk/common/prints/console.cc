#include "ravo/examples/adk/common/prints/console.h"

#include <cstdint>

#include "ravo/examples/internal/logs/logs.h"

namespace ravo::examples::prints {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool PlainASCII(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t'; }

void AppendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The length of the valid UTF-8 sequence at the start of `s` (s[0] >= 0x80)
// and its code point; 0 when it is not valid (stray continuation byte, a
// lead byte without its continuations, an overlong form, a surrogate, or
// beyond U+10FFFF).
size_t DecodeUTF8(std::string_view s, uint32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

bool HiddenCodePoint(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Visible(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && PlainASCII(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::string(text);

  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (PlainASCII(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      AppendByteEscape(out, c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeUTF8(text.substr(i), &cp);
    if (n == 0) {
      AppendByteEscape(out, c);
      ++i;
    } else if (HiddenCodePoint(cp)) {
      out += "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      out += '}';
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void Put(std::ostream& out, std::string_view text) {
  out << Visible(text);
  out.flush();
  // With SIGPIPE ignored, a closed console only shows as a failed stream.
  if (!out) logs::LogFatal("cannot write to the console");
}

}  // namespace ravo::examples::prints
