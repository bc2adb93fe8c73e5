/*
 * Masks secrets in a text and, for quoting, shortens the masked result.
 */
#include "ravo/platform/redact.h"

namespace ravo {

std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty secret matches everywhere, so the loop below would never end.
    if (secret.empty()) continue;
    // Resuming past the three stars keeps a secret "*" from matching its own mask.
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

std::string QuoteServiceText(std::string_view text, std::initializer_list<std::string_view> secrets,
                             size_t max) {
  std::string out = RedactSecrets(std::string(text), secrets);
  if (out.size() <= max) return out;
  // out[cut] is the first byte dropped: "abcé" with max 4 backs off to 3, giving "abc...".
  size_t cut = max;
  // Back off to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "...";
  return out;
}

}  // namespace ravo
