/*
 * Turns typed values and printf-style format strings into text. The format loop walks the string
 * once, takes one argument per verb and hands most of them to a recursive printer, which picks a
 * form by the value's kind and appends to one shared output string. The nesting depth passed down
 * decides whether a pointer shows its target or just its address. Bad or missing verbs and
 * arguments leave a "%!" marker in the text instead of failing the call. For errors, the same pass
 * also hands back the cause to wrap.
 */
#include "ravo/platform/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace ravo {
namespace {

// Shortest text that reads back to the same double, in the default printed
// form of numbers: plain digits unless the exponent is below -4 or at least 21.
std::string FormatFloat(double v, bool is32) {
  // NaN and infinities must leave here, because the parsing below needs an exponent, which their
  // text lacks.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A float is narrowed first so that the shortest digits are those of the float: 0.1f gives
  // "0.1", not the longer digits of its double value. The longest result is about 24 characters,
  // so the buffer always suffices.
  std::to_chars_result r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is like "-1.2345e+06": split into sign, digits and exponent.
  bool neg = !sci.empty() && sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  size_t e = body.find('e');
  std::string mant = body.substr(0, e);
  int exp = std::stoi(body.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // The exponent form has at least two exponent digits: 1e21 prints as "1e+21" and 0.00001 as
  // "1e-05".
  if (exp < -4 || exp >= 21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // 0.00012 arrives as digits "12" with exponent -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The number of digits before the point. 1500 has digits "15" and exponent 3, so intlen is 4 and
  // two zeros are added; 1234.5 has digits "12345" and is split after the fourth.
  size_t intlen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intlen) {
    out += digits;
    out.append(intlen - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, intlen);
  out += '.';
  out.append(digits, intlen, std::string::npos);
  return out;
}

// Declared ahead because PrintElems and Print call each other.
void Print(std::string& out, const Type* t, const void* p, int depth);

void PrintElems(std::string& out, ValueRef r, int depth) {
  out += '[';
  for (size_t i = 0, n = r.Len(); i < n; ++i) {
    if (i) out += ' ';
    ValueRef e = r.Index(i);
    Print(out, e.type(), e.ptr(), depth + 1);
  }
  out += ']';
}

// Appends to out and never clears it, so callers can build a text piece by piece. A depth of 0
// means the outermost value; containers pass depth + 1 to what they hold.
void Print(std::string& out, const Type* t, const void* p, int depth) {
  if (!t || !p) {
    out += "<nil>";
    return;
  }
  ValueRef r(t, const_cast<void*>(p));
  Kind k = t->kind();
  if (IsSignedIntKind(k)) {
    out += std::to_string(r.Int());
  } else if (IsUnsignedIntKind(k)) {
    out += std::to_string(r.Uint());
  } else if (IsFloatKind(k)) {
    out += FormatFloat(r.Float(), k == Kind::Float32);
  } else if (IsComplexKind(k)) {
    auto c = r.Complex();
    std::string im = FormatFloat(c.imag(), k == Kind::Complex64);
    out += '(';
    out += FormatFloat(c.real(), k == Kind::Complex64);
    // NaN and positive numbers carry no sign of their own, while "+Inf" and negatives do; this
    // gives "(1+2i)", "(1-2i)" and "(1+Infi)".
    if (im[0] != '-' && im[0] != '+') out += '+';
    out += im;
    out += "i)";
  } else {
    switch (k) {
      case Kind::Bool: out += r.Bool() ? "true" : "false"; break;
      case Kind::String: out += r.Str(); break;
      case Kind::List:
      case Kind::Array:
        // A list type without an index operation is not walked; its elements are shown as dots.
        if (k == Kind::List && !t->ops().index) {
          out += "[...]";
        } else {
          PrintElems(out, r, depth);
        }
        break;
      case Kind::Map: {
        // Entries sorted by their printed keys, so the text is stable.
        std::vector<std::pair<std::string, std::string>> entries;
        r.MapRange([&](ValueRef key, ValueRef val) {
          std::string ks, vs;
          Print(ks, key.type(), key.ptr(), depth + 1);
          Print(vs, val.type(), val.ptr(), depth + 1);
          entries.emplace_back(std::move(ks), std::move(vs));
        });
        // The order is that of the text, not of the values: key 10 comes before key 2. Equal key
        // texts are ordered by their value texts.
        std::sort(entries.begin(), entries.end());
        out += "map[";
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i) out += ' ';
          out += entries[i].first + ":" + entries[i].second;
        }
        out += ']';
        break;
      }
      case Kind::Struct: {
        out += '{';
        for (size_t i = 0, n = r.NumField(); i < n; ++i) {
          if (i) out += ' ';
          ValueRef f = r.Field(i);
          Print(out, f.type(), f.ptr(), depth + 1);
        }
        out += '}';
        break;
      }
      case Kind::Pointer: {
        ValueRef e = r.Elem();
        if (!e.valid()) {
          // A null pointer has no target to show.
          out += "<nil>";
        } else if (depth == 0 && (e.kind() == Kind::Struct || e.kind() == Kind::List || e.kind() == Kind::Map ||
                                  e.kind() == Kind::Array)) {
          out += '&';
          Print(out, e.type(), e.ptr(), depth + 1);
        } else {
          char b[32];
          std::snprintf(b, sizeof b, "%p", e.ptr());
          out += b;
        }
        break;
      }
      case Kind::Optional: {
        ValueRef e = r.Elem();
        if (!e.valid()) {
          out += "<nil>";
        } else {
          // Depth is passed on unchanged, so an optional around a pointer prints as the bare
          // pointer would. The same holds for Any below.
          Print(out, e.type(), e.ptr(), depth);
        }
        break;
      }
      case Kind::Interface:
        if (t == TypeOf<Any>()) {
          const Any& a = *static_cast<const Any*>(p);
          Print(out, a.type(), a.data(), depth);
        } else if (t == TypeOf<Error>()) {
          out += static_cast<const Error*>(p)->message();
        } else {
          char b[32];
          std::snprintf(b, sizeof b, "%p", p);
          out += r.IsNil() ? "<nil>" : b;
        }
        break;
      default: {
        char b[32];
        std::snprintf(b, sizeof b, "%p", p);
        out += b;
      }
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those from 0x80 up, such as UTF-8 sequences, pass through
  // unchanged rather than count as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ArgText(const FmtArg& a) {
  // Text arguments have no type or pointer, so FormatValue would print them as "<nil>".
  if (a.is_text) return std::string(a.text);
  return FormatValue(a.type, a.ptr);
}

}  // namespace

std::string FormatValue(const Type* t, const void* p) {
  std::string out;
  Print(out, t, p, 0);
  return out;
}

namespace format_internal {

// n counts the real arguments; the callers' arrays hold one extra filler entry at the end, which
// must not be read. cause may be null, as it is from Sprintf.
std::string Format(std::string_view fmt, const FmtArg* args, size_t n, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Optional precision, e.g. %.2f.
    // A precision above kMaxPrecision is refused ("%!(BADPREC)") and the verb
    // is then formatted without one.
    constexpr int kMaxPrecision = 1000000;
    int precision = -1;
    bool badPrecision = false;
    size_t j = i + 1;
    // A point without digits means precision 0. Every verb accepts a precision, but only %f uses
    // it.
    if (fmt[j] == '.') {
      precision = 0;
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        // Accumulation stops once the limit is passed, so a long run of digits cannot overflow the
        // int, yet all of them are still skipped.
        if (!badPrecision) precision = precision * 10 + (fmt[j] - '0');
        if (precision > kMaxPrecision) badPrecision = true;
        ++j;
      }
      if (badPrecision) {
        out += "%!(BADPREC)";
        precision = -1;
      }
      if (j >= fmt.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    char verb = fmt[j];
    // Moves to the verb, so the loop's own increment continues after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Checked after "%%", which takes no argument.
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    ValueRef r(a.type, const_cast<void*>(a.ptr));
    switch (verb) {
      case 'v':
      case 's':
        out += ArgText(a);
        break;
      case 'w':
        if (!a.is_text && a.type == TypeOf<Error>()) {
          const Error& e = *static_cast<const Error*>(a.ptr);
          // The first non-null error is kept; later %w arguments add only their message.
          if (cause && !*cause) *cause = e;
          out += e.message();
        } else {
          out += "%!w(";
          out += ArgText(a);
          out += ')';
        }
        break;
      case 'd':
        // An absent value (no type) prints as it would for %v.
        if (!a.is_text && r.type() != nullptr && IsSignedIntKind(r.type()->Underlying()->kind())) {
          // Reading through the underlying type makes a named integer type print as its number.
          out += std::to_string(ValueRef(r.type()->Underlying(), r.ptr()).Int());
        } else if (!a.is_text && r.type() != nullptr && IsUnsignedIntKind(r.type()->Underlying()->kind())) {
          out += std::to_string(ValueRef(r.type()->Underlying(), r.ptr()).Uint());
        } else {
          out += ArgText(a);
        }
        break;
      case 'x':
        if (!a.is_text && (IsSignedIntKind(r.kind()) || IsUnsignedIntKind(r.kind()))) {
          char b[32];
          if (IsSignedIntKind(r.kind())) {
            int64_t v = r.Int();
            // The magnitude in unsigned arithmetic: the smallest value has no positive twin.
            const auto u = static_cast<unsigned long long>(v);
            // For -255, u is 2^64 - 255 and 0 - u wraps to 255, giving "-ff".
            std::snprintf(b, sizeof b, "%s%llx", v < 0 ? "-" : "", v < 0 ? 0ULL - u : u);
          } else {
            std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(r.Uint()));
          }
          out += b;
        } else {
          // Anything else is printed first and its bytes are then dumped, so "hi" gives "6869".
          for (unsigned char ch : ArgText(a)) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", ch);
            out += b;
          }
        }
        break;
      case 'f':
        if (!a.is_text && IsFloatKind(r.kind())) {
          const int p = precision < 0 ? 6 : precision;
          // A first pass only measures, since a large value or precision can need far more room
          // than a fixed buffer. For 1.5 with %.2f the length is 4; the string grows by 5 for the
          // terminating zero, which the last resize drops.
          const int len = std::snprintf(nullptr, 0, "%.*f", p, r.Float());
          if (len > 0) {
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(len) + 1);
            std::snprintf(out.data() + at, static_cast<size_t>(len) + 1, "%.*f", p, r.Float());
            out.resize(at + static_cast<size_t>(len));
          }
        } else {
          out += ArgText(a);
        }
        break;
      case 'q':
        out += Quote(ArgText(a));
        break;
      case 't':
        out += ArgText(a);
        break;
      case 'T':
        out += a.is_text ? "string" : (a.type ? a.type->String() : "<nil>");
        break;
      default:
        // An unknown verb still uses up its argument, so later verbs keep their own: %z with 5
        // gives "%!z(5)".
        out += "%!";
        out += verb;
        out += '(';
        out += ArgText(a);
        out += ')';
    }
  }
  return out;
}

}  // namespace format_internal
}  // namespace ravo
