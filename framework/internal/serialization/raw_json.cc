/*
 * Checks JSON text in one pass without building a tree, then answers questions about it through
 * views into the same bytes. Parse tracks the bracket structure and notes, for each opening
 * bracket, where its container ends. Later calls use that table to step over a whole object or
 * array without scanning it again. Strings and integers are decoded when asked for, so a view
 * needs both the text and the table of ends to stay alive and unchanged.
 */
#include "ravo/framework/internal/serialization/raw_json.h"

#include <vector>

#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::serialization {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string starting at the quote at `pos`, or npos.
size_t StringEnd(std::string_view s, size_t pos) {
  // The result is one past the closing quote. A backslash skips the byte after it, so an escaped
  // quote doesn't end the string; whether the escape is valid is left to the decoding in String.
  for (size_t i = pos + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      ++i;
    } else if (c < 0x20) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Stops at a delimiter without judging the token. If pos is already on one, the token is empty and
// ValidScalar refuses it, which is how `[1,]` fails.
size_t ScalarEnd(std::string_view s, size_t pos) {
  size_t i = pos;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':') ++i;
  return i;
}

bool ValidScalar(std::string_view v) {
  if (v == "null" || v == "true" || v == "false") return true;
  if (v.empty()) return false;
  // Numbers: the typed reader checks the exact grammar of the leaves it reads.
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  return true;
}

}  // namespace

Result<RawJSON> RawJSON::Parse(std::string_view text, int maxDepth, std::vector<uint32_t>* ends) {
  // Offsets are stored in 32 bits, including the one just past the last byte.
  if (text.size() >= UINT32_MAX) return Error::New("input too large");
  // One slot per input byte, indexed by the offset of an opening bracket. For `{"a":[1]}`, slot 5
  // becomes 8 and slot 0 becomes 9.
  ends->assign(text.size(), 0);
  std::vector<uint32_t> opens;
  auto bad = [](size_t at, const char* why) { return Errorf("invalid JSON at offset %d: %s", at, why); };
  // Expectation after each token: a value, a key, a colon, or a comma/close.
  enum class Want { Value, KeyOrClose, Key, Colon, CommaOrClose, ValueOrClose };
  // Grows and shrinks in step with `opens`: one holds the bracket kind, the other its offset.
  std::vector<char> stack;  // open containers
  Want want = Want::Value;
  size_t i = 0, start = std::string_view::npos, end = 0;
  auto afterValue = [&] { want = stack.empty() ? Want::CommaOrClose : Want::CommaOrClose; };
  for (;;) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size()) break;
    if (stack.empty() && start != std::string_view::npos && want == Want::CommaOrClose) {
      return bad(i, "trailing data");
    }
    char c = text[i];
    if (start == std::string_view::npos) start = i;
    switch (want) {
      case Want::Value:
      case Want::ValueOrClose:
      case Want::Key:
      case Want::KeyOrClose: {
        bool keyPosition = want == Want::Key || want == Want::KeyOrClose;
        // An immediate close is accepted just after the opening bracket. After a comma the state
        // is Key or Value, so `{"a":1,}` is refused.
        if ((want == Want::ValueOrClose && c == ']') || (want == Want::KeyOrClose && c == '}')) {
          stack.pop_back();
          (*ends)[opens.back()] = static_cast<uint32_t>(i + 1);
          opens.pop_back();
          ++i;
          end = i;
          afterValue();
          break;
        }
        if (c == '"') {
          size_t e = StringEnd(text, i);
          if (e == std::string_view::npos) return bad(i, "unterminated string");
          i = e;
          end = i;
          if (keyPosition) {
            want = Want::Colon;
          } else {
            afterValue();
          }
          break;
        }
        if (keyPosition) return bad(i, "expected a member name");
        if (c == '{' || c == '[') {
          // Limits the heap used by the stacks and the nesting seen by later readers. With
          // maxDepth 2, `[[1]]` passes and a third open bracket fails.
          if (static_cast<int>(stack.size()) >= maxDepth) return bad(i, "nested too deeply");
          stack.push_back(c);
          opens.push_back(static_cast<uint32_t>(i));
          ++i;
          want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          break;
        }
        size_t e = ScalarEnd(text, i);
        if (!ValidScalar(text.substr(i, e - i))) return bad(i, "invalid value");
        i = e;
        end = i;
        afterValue();
        break;
      }
      case Want::Colon:
        if (c != ':') return bad(i, "expected ':'");
        ++i;
        want = Want::Value;
        break;
      case Want::CommaOrClose:
        if (stack.empty()) return bad(i, "trailing data");
        if (c == ',') {
          ++i;
          want = stack.back() == '{' ? Want::Key : Want::Value;
        } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          stack.pop_back();
          (*ends)[opens.back()] = static_cast<uint32_t>(i + 1);
          opens.pop_back();
          ++i;
          end = i;
          afterValue();
        } else {
          return bad(i, "expected ',' or a closing bracket");
        }
        break;
    }
  }
  if (start == std::string_view::npos) return bad(0, "no value");
  if (!stack.empty() || want != Want::CommaOrClose) return bad(text.size(), "unexpected end of input");
  // The view runs from the first byte of the value to its last, without outer whitespace, but
  // keeps the start of the full text as the base for table lookups.
  return RawJSON(text.substr(start, end - start), text.data(), ends->data());
}

size_t RawJSON::SkipSpace(size_t pos) const {
  while (pos < text_.size() && IsSpace(text_[pos])) ++pos;
  return pos;
}

// `pos` is relative to this view and must be at the first byte of a value.
size_t RawJSON::End(size_t pos) const {
  if (pos >= text_.size()) return pos;
  char c = text_[pos];
  if (c == '"') return StringEnd(text_, pos);
  if (c != '{' && c != '[') return ScalarEnd(text_, pos);
  // The table counts from the start of the parsed text. For the view `[1]` at offset 5, End(0) is
  // 8 - 5 = 3.
  size_t offset = static_cast<size_t>(text_.data() - base_);
  return ends_[offset + pos] - offset;
}

std::optional<RawJSON> RawJSON::Member(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  std::optional<RawJSON> found;
  (void)ForEachMember([&](const std::string& key, RawJSON value) -> Error {
    // A null member counts as absent. Among duplicates the last non-null one visited wins, so a
    // later null doesn't clear an earlier value.
    if (key == name && !value.is_null()) found = value;
    return nullptr;
  });
  return found;
}

Result<std::string> RawJSON::String() const {
  if (!is_string()) return Errorf("expected a string, got %s", std::string(text_));
  // Without a backslash, the bytes between the quotes are already the value and the JSON decoder
  // isn't needed.
  std::string_view inner = text_.substr(1, text_.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::string out;
  if (Error e = UnmarshalJSON(text_, &out)) return e;
  return out;
}

std::optional<uint64_t> RawJSON::Uint() const {
  // The largest 64-bit value has 20 digits. Signs, fractions and exponents give no value.
  if (text_.empty() || text_.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text_) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // Detects wrap-around: for 18446744073709551616 the last step yields 0, and 0 / 10 differs
    // from the previous v.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

}  // namespace ravo::serialization
