// Texts a remote service wrote (error bodies, error messages, request IDs)
// on their way into our errors: every secret is removed first, and only then
// is the text cut to a bounded length, so that no part of a secret survives a
// cut and a huge answer cannot flood a log.
//
//   QuoteServiceText(body, {apiKey})   ->  the body without the key, at most
//                                          kMaxQuotedText bytes plus "..."
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ravo {

// The most of a service's text kept in an error.
inline constexpr size_t kMaxQuotedText = 512;

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// RedactSecrets, then cut to `max` bytes (never inside a UTF-8 sequence) with
// "..." appended when anything was cut.
std::string QuoteServiceText(std::string_view text, std::initializer_list<std::string_view> secrets,
                             size_t max = kMaxQuotedText);

}  // namespace ravo
