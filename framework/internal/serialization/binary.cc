#include "framework/internal/serialization/binary.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/internal/serialization/serializer.h"
#include "platform/format.h"
#include "platform/json.h"

namespace ravo::serialization {
namespace {

// Reads the argument that follows an item's first byte (whose low five bits
// are `info`) at d[*i]: the value, or the flag of an indefinite length. The
// reason on failure, else null.
const char* ReadArgument(std::string_view d, int info, size_t* i, uint64_t* val, bool* indefinite) {
  if (info < 24) {
    *val = static_cast<uint64_t>(info);
  } else if (info <= 27) {
    size_t n = size_t{1} << (info - 24);
    if (d.size() - *i < n) return "truncated";
    for (size_t k = 0; k < n; ++k) *val = (*val << 8) | static_cast<uint8_t>(d[(*i)++]);
  } else if (info == 31) {
    *indefinite = true;
  } else {
    return "reserved header";
  }
  return nullptr;
}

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
    if (const char* why = ReadArgument(d, info, &i, &val, &indefinite)) return bad(why);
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

// ---- JSON text to CBOR ----

void AppendHead(std::string& out, int major, uint64_t v) {
  const auto m = static_cast<char>(major << 5);
  if (v < 24) {
    out += static_cast<char>(m | static_cast<char>(v));
  } else if (v <= 0xff) {
    out += static_cast<char>(m | 24);
    out += static_cast<char>(v);
  } else if (v <= 0xffff) {
    out += static_cast<char>(m | 25);
    for (int s = 8; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  } else if (v <= 0xffffffffULL) {
    out += static_cast<char>(m | 26);
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  } else {
    out += static_cast<char>(m | 27);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  }
}

// Converts the JSON text the internal serializer writes into the CBOR image
// of the same tree in one pass, without building the tree: containers get a
// one-byte head that is widened once their size is known.
class JSONToCBOR {
 public:
  JSONToCBOR(std::string_view text, std::string& out) : t_(text), out_(out) {}

  Error Run() {
    out_.reserve(t_.size());
    for (;;) {
      SkipSpace();
      if (i_ >= t_.size()) return Bad("unexpected end");
      char c = t_[i_];
      if (!stack_.empty() && stack_.back().count == 0 && c == (stack_.back().object ? '}' : ']')) {
        ++i_;
        Close();  // an empty container
      } else {
        if (!stack_.empty()) {
          ++stack_.back().count;
          if (stack_.back().object) {
            if (c != '"') return Bad("object key is not a string");
            if (Error e = String()) return e;
            SkipSpace();
            if (i_ >= t_.size() || t_[i_] != ':') return Bad("missing colon");
            ++i_;
            SkipSpace();
            if (i_ >= t_.size()) return Bad("unexpected end");
            c = t_[i_];
          }
        }
        if (c == '{' || c == '[') {
          if (stack_.size() > static_cast<size_t>(kMaxDecodeDepth) * 3) return Bad("nested too deeply");
          stack_.push_back(Frame{out_.size(), 0, c == '{'});
          out_ += '\0';
          ++i_;
          continue;
        }
        if (Error e = Scalar(c)) return e;
      }
      // After a value: the next element, the end of containers, or the end.
      for (;;) {
        SkipSpace();
        if (stack_.empty()) return i_ == t_.size() ? nullptr : Bad("trailing data");
        if (i_ >= t_.size()) return Bad("unexpected end");
        char d = t_[i_];
        if (d == ',') {
          ++i_;
          break;
        }
        if (d != (stack_.back().object ? '}' : ']')) return Bad("unexpected character");
        ++i_;
        Close();
      }
    }
  }

 private:
  struct Frame {
    size_t head;     // where the container's head byte is
    uint64_t count;  // elements (pairs for objects) so far
    bool object;
  };

  Error Bad(const char* why) const { return Errorf("failed to marshal: invalid record text at offset %d: %s", i_, why); }

  void SkipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }

  void Close() {
    Frame f = stack_.back();
    stack_.pop_back();
    std::string head;
    AppendHead(head, f.object ? 5 : 4, f.count);
    out_[f.head] = head[0];
    if (head.size() > 1) out_.insert(f.head + 1, head, 1, std::string::npos);
  }

  Error Scalar(char c) {
    if (c == '"') return String();
    if (c == 't') return Literal("true", '\xf5');
    if (c == 'f') return Literal("false", '\xf4');
    if (c == 'n') return Literal("null", '\xf6');
    return Number();
  }

  Error Literal(std::string_view word, char code) {
    if (t_.substr(i_, word.size()) != word) return Bad("unknown literal");
    i_ += word.size();
    out_ += code;
    return nullptr;
  }

  Error String() {
    // Text without escapes is copied as it is; the rest goes through the
    // JSON string reader.
    size_t end = i_ + 1;
    while (end < t_.size() && t_[end] != '"' && t_[end] != '\\') ++end;
    if (end >= t_.size()) return Bad("unterminated string");
    if (t_[end] == '"') {
      AppendHead(out_, 3, end - i_ - 1);
      out_.append(t_.data() + i_ + 1, end - i_ - 1);
      i_ = end + 1;
      return nullptr;
    }
    Result<size_t> n = ReadJSONString(t_.substr(i_), &buf_);
    if (!n.ok()) return Errorf("failed to marshal: invalid record text: %w", n.error());
    i_ += n.value();
    AppendHead(out_, 3, buf_.size());
    out_ += buf_;
    return nullptr;
  }

  Error Number() {
    size_t start = i_;
    bool integral = true;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '.' || c == 'e' || c == 'E') {
        integral = false;
      } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
        break;
      }
      ++i_;
    }
    const char* b = t_.data() + start;
    const char* e = t_.data() + i_;
    if (b == e) return Bad("unexpected character");
    if (integral) {
      if (*b == '-') {
        int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          AppendHead(out_, 1, ~static_cast<uint64_t>(v));
          return nullptr;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          AppendHead(out_, 0, v);
          return nullptr;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e) return Bad("bad number");
    const auto f = static_cast<float>(d);
    if (static_cast<double>(f) == d) {
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      out_ += '\xfa';
      for (int s = 24; s >= 0; s -= 8) out_ += static_cast<char>(bits >> s);
    } else {
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      out_ += '\xfb';
      for (int s = 56; s >= 0; s -= 8) out_ += static_cast<char>(bits >> s);
    }
    return nullptr;
  }

  std::string_view t_;
  std::string& out_;
  size_t i_ = 0;
  std::vector<Frame> stack_;
  std::string buf_;
};

// ---- CBOR to JSON text ----

Error AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return Error::New("failed to unmarshal: invalid binary record: number is not finite");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  return nullptr;
}

double HalfToDouble(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? INFINITY : NAN;
  }
  return (h & 0x8000) ? -v : v;
}

// Writes the JSON text of a CBOR item whose structure CheckStructure has
// accepted, without building a tree.
Error CBORToJSON(std::string_view d, std::string& out) {
  struct Frame {
    int64_t left;  // items still to come (keys and values counted apart); -1: until a break
    bool map;
    uint64_t seen;
  };
  auto bad = [](const char* why) { return Errorf("failed to unmarshal: invalid binary record: %s", why); };
  out.reserve(d.size() * 2);
  std::vector<Frame> stack;
  size_t i = 0;
  for (;;) {
    while (!stack.empty() && stack.back().left == 0) {
      out += stack.back().map ? '}' : ']';
      stack.pop_back();
    }
    if (stack.empty() && i > 0) return nullptr;
    if (i >= d.size()) return bad("truncated");
    auto b = static_cast<uint8_t>(d[i++]);
    if (b == 0xff) {
      if (stack.empty() || stack.back().left != -1) return bad("unexpected break");
      if (stack.back().map && stack.back().seen % 2 != 0) return bad("map without a value");
      out += stack.back().map ? '}' : ']';
      stack.pop_back();
      if (stack.empty()) return nullptr;
      continue;
    }
    const int major = b >> 5, info = b & 31;
    bool isKey = false;
    if (!stack.empty()) {
      Frame& f = stack.back();
      if (f.map) {
        isKey = f.seen % 2 == 0;
        if (!isKey) {
          out += ':';
        } else if (f.seen > 0) {
          out += ',';
        }
      } else if (f.seen > 0) {
        out += ',';
      }
      ++f.seen;
      if (f.left > 0) --f.left;
    }
    if (isKey && major != 3) return bad("map key is not a text");
    uint64_t val = 0;
    bool indefinite = false;
    if (const char* why = ReadArgument(d, info, &i, &val, &indefinite)) return bad(why);
    switch (major) {
      case 0: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, val);
        out.append(buf, r.ptr);
        break;
      }
      case 1: {
        // -1 - val, which may lie below the smallest 64-bit integer.
        out += '-';
        char buf[24];
        if (val == UINT64_MAX) {
          out += "18446744073709551616";
        } else {
          auto r = std::to_chars(buf, buf + sizeof buf, val + 1);
          out.append(buf, r.ptr);
        }
        break;
      }
      case 3:
        if (indefinite) return bad("chunked text");
        if (val > d.size() - i) return bad("length beyond the data");
        AppendJSONString(out, d.substr(i, static_cast<size_t>(val)));
        i += static_cast<size_t>(val);
        break;
      case 4:
      case 5:
        if (!indefinite && major == 5 && val > (UINT64_MAX >> 1)) return bad("length beyond the data");
        out += major == 5 ? '{' : '[';
        stack.push_back(Frame{indefinite ? -1 : static_cast<int64_t>(major == 5 ? val * 2 : val), major == 5, 0});
        break;
      case 7:
        if (info == 20) {
          out += "false";
        } else if (info == 21) {
          out += "true";
        } else if (info == 22 || info == 23) {
          out += "null";
        } else if (info == 25) {
          if (Error e = AppendDouble(out, HalfToDouble(static_cast<uint16_t>(val)))) return e;
        } else if (info == 26) {
          auto bits = static_cast<uint32_t>(val);
          float f = 0;
          std::memcpy(&f, &bits, sizeof f);
          if (Error e = AppendDouble(out, f)) return e;
        } else if (info == 27) {
          double v = 0;
          std::memcpy(&v, &val, sizeof v);
          if (Error e = AppendDouble(out, v)) return e;
        } else {
          return bad("unsupported simple value");
        }
        break;
      default:
        return bad("unsupported item");
    }
  }
}

}  // namespace

// The binary form is the CBOR image of the record tree the internal
// serializer builds, so both encodings share one set of rules and names. The
// conversion streams between the two forms in one pass each way.
Result<std::string> MarshalBinary(const Any& v) {
  auto text = InternalSerializer().Marshal(v);
  if (!text.ok()) return text.error();
  std::string out;
  if (Error e = JSONToCBOR(*text, out).Run()) return e;
  return out;
}

Error UnmarshalBinary(std::string_view data, ValueRef dst) {
  if (!dst.valid()) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  if (Error e = CheckStructure(data)) return e;
  std::string text;
  if (Error e = CBORToJSON(data, text)) return e;
  return InternalSerializer().Unmarshal(text, dst);
}

}  // namespace ravo::serialization
