/*
 * Expands brace templates against a map of named values. A left-to-right scan copies literal text,
 * turns doubled braces into single ones and cuts out each replacement field, which is split into a
 * name, an optional conversion and a spec. A spec may hold fields of its own, one level deep, and
 * these are expanded before the outer name is looked up. The name is then followed step by step
 * through fields, keys and indexes. The kind of the value found picks integer, float or text
 * formatting, with padding shared by all three. The first error ends the expansion and replaces
 * the partial output.
 */
#include "ravo/platform/brace_format.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "ravo/platform/format.h"

namespace ravo {
namespace {

// A parsed format spec: [[fill]align][sign][#][0][width][,|_][.precision][type].
struct Spec {
  std::string fill = " ";  // one code point
  char align = 0;          // '<', '>', '^', '=' or 0 for the default
  // For numbers '-' acts like 0, as a minus is written for negative values either way. On text any
  // of the three is an error.
  char sign = 0;           // '+', '-', ' ' or 0
  bool alt = false;        // '#': 0x, 0o, 0b prefixes
  size_t width = 0;
  char group = 0;  // ',' or '_'
  // -1 means not given, which differs from an explicit 0: under 'f' the first yields six decimals,
  // the second none.
  int precision = -1;
  char type = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "caf\xc3\xa9" has five
// bytes but counts as 4.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The first `n` code points of s.
std::string_view TruncateCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    // Stops at the lead byte of code point n + 1, not right after the lead byte of number n, so
    // the continuation bytes of the last kept character stay with it. The counter moves on lead
    // bytes only, and a shorter s comes back whole.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}

// Reads the parts strictly in order, each one optional, so a part out of place ends up as the type
// or as leftover text. In "abc" the 'a' becomes the type and "bc" is rejected. Whether the parts
// suit the value is decided later, by the formatter that gets the Spec.
Result<Spec> ParseSpec(std::string_view s) {
  Spec spec;
  size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The fill is one code point, given only together with an alignment.
  size_t first_len = 1;
  while (first_len < s.size() && (static_cast<unsigned char>(s[first_len]) & 0xc0) == 0x80) ++first_len;
  // Looking for the alignment after the first character comes before looking at it, so an
  // alignment character can itself be the fill: "<<5" fills with '<'. In "=+6" the second
  // character is no alignment, so '=' is taken as the alignment and '+' is left for the sign.
  if (s.size() > first_len && is_align(s[first_len])) {
    spec.fill = std::string(s.substr(0, first_len));
    spec.align = s[first_len];
    i = first_len + 1;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
  if (i < s.size() && s[i] == '#') spec.alt = true, ++i;
  if (i < s.size() && s[i] == '0') {
    // A leading zero pads numbers with zeros after the sign.
    if (!spec.align) {
      // "05" thus becomes fill '0' with '=' alignment and width 5, giving "-0042" for -42. After
      // an explicit alignment the zero is merely skipped and the chosen fill stays.
      spec.fill.assign(1, '0');
      spec.align = '=';
    }
    ++i;
  }
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    spec.width = spec.width * 10 + static_cast<size_t>(s[i++] - '0');
    // Checked after each digit, so the product cannot overflow and the padding stays bounded even
    // when the width comes from a variable.
    if (spec.width > 100000) return Error::New("too many decimal digits in format string");
  }
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) spec.group = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return Error::New("format specifier missing precision");
    spec.precision = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      spec.precision = spec.precision * 10 + (s[i++] - '0');
      if (spec.precision > 1000) return Error::New("too many decimal digits in format string");
    }
  }
  if (i < s.size()) spec.type = s[i++];
  if (i < s.size()) return Error::New("invalid format specifier");
  return spec;
}

// Pads body to the spec's width. `prefix` (sign and base prefix) goes before
// the padding when the alignment is '='.
std::string Pad(const Spec& spec, std::string prefix, std::string body, char default_align) {
  size_t len = CodePoints(prefix) + CodePoints(body);
  if (len >= spec.width) return prefix + body;
  size_t pad = spec.width - len;
  auto repeat = [&](size_t n) {
    std::string r;
    for (size_t k = 0; k < n; ++k) r += spec.fill;
    return r;
  };
  switch (spec.align ? spec.align : default_align) {
    case '<': return prefix + body + repeat(pad);
    // An odd remainder goes to the right: 42 centred in 9 has 7 to fill, 3 on the left and 4 on
    // the right.
    case '^': return repeat(pad / 2) + prefix + body + repeat(pad - pad / 2);
    case '=': return prefix + repeat(pad) + body;
    default: return repeat(pad) + prefix + body;
  }
}

// Inserts the grouping separator every `every` digits of the integer part.
std::string Group(const std::string& body, char sep, size_t every) {
  size_t end = 0;
  while (end < body.size() &&
         ((body[end] >= '0' && body[end] <= '9') || (body[end] >= 'a' && body[end] <= 'f') ||
          (body[end] >= 'A' && body[end] <= 'F'))) {
    // In groups of three an 'e' begins an exponent. In groups of four, used for the other bases,
    // it is a hex digit and belongs to the run.
    if ((body[end] == 'e' || body[end] == 'E') && every == 3) break;
    ++end;
  }
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    if (i && (end - i) % every == 0) out += sep;
    out += body[i];
  }
  return out + body.substr(end);
}

// What a kind is called in error texts.
std::string TypeText(ValueRef v) { return v.type() ? v.type()->String() : "<nil>"; }

Error UnknownCode(char code, ValueRef v) {
  return Errorf("unknown format code '%s' for value of type %s", std::string(1, code), TypeText(v));
}

// Takes sign and magnitude apart, so one path serves signed and unsigned values over the full
// 64-bit range. The value v serves only to name its type in an error.
Result<std::string> FormatInt(const Spec& spec, bool neg, uint64_t mag, ValueRef v) {
  char type = spec.type ? spec.type : 'd';
  if (spec.precision >= 0) return Error::New("precision not allowed in integer format specifier");
  int base = 10;
  std::string prefix_base;
  switch (type) {
    case 'd': break;
    case 'x': base = 16, prefix_base = "0x"; break;
    case 'X': base = 16, prefix_base = "0X"; break;
    case 'o': base = 8, prefix_base = "0o"; break;
    case 'b': base = 2, prefix_base = "0b"; break;
    default: return UnknownCode(type, v);
  }
  if (spec.group == ',' && base != 10) return Errorf("cannot specify ',' with '%s'", std::string(1, type));
  // Binary is the longest form, at most 64 digits; the sign and base prefix are kept in a separate
  // string.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string body(buf, r.ptr);
  if (type == 'X') {
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.group) body = Group(body, spec.group, base == 10 ? 3 : 4);
  std::string prefix = neg ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "";
  // The base prefix joins the sign so that '=' padding falls behind both: 255 with "#06x" gives
  // "0x00ff". For 'd' it is empty, and '#' changes nothing.
  if (spec.alt) prefix += prefix_base;
  return Pad(spec, prefix, body, '>');
}

// Formats the absolute value and puts the sign in the prefix, so that grouping sees digits first
// and zero padding lands after the sign. The sign is read from the sign bit, which makes negative
// zero print with a minus.
Result<std::string> FormatFloat(const Spec& spec, double x, ValueRef v) {
  char type = spec.type;
  std::string body;
  bool neg = std::signbit(x);
  double a = std::fabs(x);
  char buf[1200];
  std::to_chars_result r{};
  int prec = spec.precision;
  bool percent = false;
  switch (type) {
    case 0:
      if (prec < 0) {
        // The default printed form of the number.
        body = FormatValue(TypeOf<double>(), &a);
        break;
      }
      // Without a type the precision counts significant digits, not decimals: 3.14159 with ".3"
      // gives "3.14". Zero is raised to one digit.
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general, prec == 0 ? 1 : prec);
      body.assign(buf, r.ptr);
      break;
    case '%':
      percent = true;
      a *= 100;
      [[fallthrough]];
    case 'f':
    case 'F':
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec < 0 ? 6 : prec);
      body.assign(buf, r.ptr);
      break;
    case 'e':
    case 'E':
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, prec < 0 ? 6 : prec);
      body.assign(buf, r.ptr);
      break;
    case 'g':
    case 'G':
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general,
                        prec < 0    ? 6
                        : prec == 0 ? 1
                                    : prec);
      body.assign(buf, r.ptr);
      break;
    default: return UnknownCode(type, v);
  }
  if (type == 'F' || type == 'E' || type == 'G') {
    // Raises the exponent letter as well as the words for infinity and NaN.
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.group && std::isfinite(a)) body = Group(body, spec.group, 3);
  // Added after grouping but before padding, so the sign counts towards the width: 0.25 with ".1%"
  // becomes 25, then "25.0", then "25.0%".
  if (percent) body += '%';
  std::string prefix = neg ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "";
  return Pad(spec, prefix, body, '>');
}

// Wraps s in single quotes, escaping quotes, backslashes and newlines; other bytes are copied as
// they are.
std::string Repr(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

// Unwraps the value, applies the conversion, then formats by kind. A conversion turns the value
// into text, so a number after "!r" is aligned left and no longer accepts numeric types. An empty
// spec returns early with the default form.
Result<std::string> FormatOne(ValueRef v, char conversion, std::string_view spec_text) {
  // Optionals format as what they hold.
  while (v.kind() == Kind::Optional && !v.IsNil()) v = v.Elem();
  if (v.kind() == Kind::Interface && v.type() == TypeOf<Any>()) v = v.Elem();
  std::string text;
  bool is_text = false;
  if (conversion == 'r' || conversion == 'a') {
    text = v.kind() == Kind::String ? Repr(v.Str()) : FormatValue(v.type(), v.ptr());
    is_text = true;
  } else if (conversion == 's') {
    text = FormatValue(v.type(), v.ptr());
    is_text = true;
  } else if (conversion != 0) {
    return Errorf("unknown conversion specifier %s", std::string(1, conversion));
  }
  if (spec_text.empty()) return is_text ? text : FormatValue(v.type(), v.ptr());
  auto spec_or = ParseSpec(spec_text);
  if (!spec_or.ok()) return spec_or.error();
  const Spec& spec = *spec_or;
  Kind k = v.kind();
  if (!is_text && spec.type != 's') {
    if (IsSignedIntKind(k) || IsUnsignedIntKind(k) || k == Kind::Bool) {
      bool neg = false;
      uint64_t mag;
      if (k == Kind::Bool) {
        mag = v.Bool() ? 1 : 0;
      } else if (IsSignedIntKind(k)) {
        int64_t x = v.Int();
        neg = x < 0;
        // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude,
        // 2^63, does not fit in int64_t.
        mag = neg ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
      } else {
        mag = v.Uint();
      }
      // Integers and bools accept the float types through a conversion to double, which rounds
      // magnitudes that need more than 53 bits.
      if (spec.type && std::string_view("eEfFgG%").find(spec.type) != std::string_view::npos) {
        return FormatFloat(spec, neg ? -static_cast<double>(mag) : static_cast<double>(mag), v);
      }
      // Without a type a bool keeps its printed word and aligns left; with 'd' it is formatted as
      // 1 or 0.
      if (k == Kind::Bool && !spec.type) {
        return Pad(spec, "", FormatValue(v.type(), v.ptr()), '<');
      }
      return FormatInt(spec, neg, mag, v);
    }
    if (IsFloatKind(k)) return FormatFloat(spec, v.Float(), v);
  }
  // Text: the string itself or the value's printed form.
  if (spec.type && spec.type != 's') return UnknownCode(spec.type, v);
  if (spec.sign) return Error::New("sign not allowed in string format specifier");
  // Also refuses a leading zero with no explicit alignment, since ParseSpec turns "05" into '='.
  if (spec.align == '=') return Error::New("'=' alignment not allowed in string format specifier");
  if (!is_text) text = k == Kind::String ? v.Str() : FormatValue(v.type(), v.ptr());
  // Cutting precedes padding: "abcdef" with ">4.3" is cut to "abc" and then padded to " abc".
  if (spec.precision >= 0) text = std::string(TruncateCodePoints(text, static_cast<size_t>(spec.precision)));
  return Pad(spec, "", text, '<');
}

// Follows one ".name" or "[key]" step from v.
ValueRef Step(ValueRef v, std::string_view key, bool indexed, Any& key_holder) {
  for (;;) {
    if (v.kind() == Kind::Pointer || v.kind() == Kind::Optional || v.type() == TypeOf<Any>()) {
      if (v.IsNil()) return {};
      v = v.Elem();
      continue;
    }
    break;
  }
  switch (v.kind()) {
    case Kind::Struct: {
      // By json name first, then by declared name, through embedded records.
      for (size_t i = 0; i < v.NumField(); ++i) {
        const Field& f = v.type()->Fields()[i];
        if (!f.exported) continue;
        std::string tag = f.Tag("json").value_or("");
        // Only the part of the tag before the first comma is the name; options after it are
        // ignored.
        std::string_view name = std::string_view(tag).substr(0, tag.find(','));
        if (!name.empty() && name == key) return v.Field(i);
      }
      if (ValueRef f = v.FieldByName(key); f.valid() && v.type()->FieldByName(key)->exported) return f;
      for (size_t i = 0; i < v.NumField(); ++i) {
        if (!v.type()->Fields()[i].embedded) continue;
        if (ValueRef f = Step(v.Field(i), key, indexed, key_holder); f.valid()) return f;
      }
      return {};
    }
    case Kind::Map: {
      const Type* kt = v.type()->Key();
      key_holder = Any::Zero(kt);
      ValueRef kr = key_holder.Edit();
      if (kt->kind() == Kind::String) {
        kr.SetString(std::string(key));
      } else if (IsSignedIntKind(kt->kind())) {
        int64_t x;
        auto r = std::from_chars(key.data(), key.data() + key.size(), x);
        // The whole key must parse and must fit the key type, so "3x" or a number too big for a
        // narrow key is a failed lookup rather than a hit on another entry. The error code is
        // tested first because x is set only on success.
        if (r.ec != std::errc() || r.ptr != key.data() + key.size() || kr.OverflowInt(x)) return {};
        kr.SetInt(x);
      } else if (IsUnsignedIntKind(kt->kind())) {
        uint64_t x;
        auto r = std::from_chars(key.data(), key.data() + key.size(), x);
        if (r.ec != std::errc() || r.ptr != key.data() + key.size() || kr.OverflowUint(x)) return {};
        kr.SetUint(x);
      } else {
        return {};
      }
      return v.MapIndex(key_holder);
    }
    case Kind::List:
    case Kind::Array: {
      // List elements need brackets, so "list.0" fails. The unsigned parse below also refuses
      // negative indexes.
      if (!indexed) return {};
      size_t i;
      auto r = std::from_chars(key.data(), key.data() + key.size(), i);
      if (r.ec != std::errc() || r.ptr != key.data() + key.size()) return {};
      return v.Index(i);
    }
    default: return {};
  }
}

// Resolves a field name such as "user", "user.name" or "items[0]".
Result<ValueRef> Resolve(std::string_view field, const std::map<std::string, Any>& vars,
                         std::vector<Any>& keep) {
  size_t end = field.find_first_of(".[");
  std::string name(field.substr(0, end));
  if (name.empty()) return Error::New("empty variable name in format text");
  auto it = vars.find(name);
  if (it == vars.end()) return Errorf("missing variable %q in format text", name);
  ValueRef v = it->second.View();
  size_t i = end;
  while (i != std::string_view::npos && i < field.size()) {
    // Marks where this step begins, so an error can quote the path that did resolve: a failing c
    // in "a.b.c" is reported against "a.b".
    const size_t step_start = i;
    bool indexed = field[i] == '[';
    std::string_view key;
    if (indexed) {
      size_t close = field.find(']', i);
      if (close == std::string_view::npos) return Error::New("missing ']' in format string");
      key = field.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i < field.size() && field[i] != '.' && field[i] != '[') {
        return Error::New("only '.' or '[' may follow ']' in format field specifier");
      }
    } else {
      size_t next = field.find_first_of(".[", i + 1);
      key = field.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
      i = next;
    }
    if (key.empty()) return Errorf("empty attribute in format string %q", std::string(field));
    keep.emplace_back();
    ValueRef next = Step(v, key, indexed, keep.back());
    if (!next.valid()) {
      return Errorf("variable %q has no %s %q", std::string(field.substr(0, step_start)),
                    indexed ? "index" : "attribute", std::string(key));
    }
    v = next;
  }
  return v;
}

// Formats one replacement field (the text between its braces).
Result<std::string> Replace(std::string_view field, const std::map<std::string, Any>& vars, bool nested) {
  // The name runs to the first '!' or ':' outside brackets.
  size_t i = 0;
  // Brackets are tracked so that a map key may contain '!' or ':', as in "map[a:b]".
  for (bool in_bracket = false; i < field.size(); ++i) {
    char c = field[i];
    if (c == '[')
      in_bracket = true;
    else if (c == ']')
      in_bracket = false;
    else if (!in_bracket && (c == '!' || c == ':'))
      break;
  }
  std::string_view name = field.substr(0, i);
  char conversion = 0;
  std::string spec;
  if (i < field.size() && field[i] == '!') {
    if (i + 1 >= field.size()) return Error::New("end of string while looking for conversion specifier");
    conversion = field[i + 1];
    i += 2;
    if (i < field.size() && field[i] != ':') return Error::New("expected ':' after conversion specifier");
  }
  if (i < field.size()) {
    // The spec may itself hold replacement fields, such as a width variable.
    std::string_view raw = field.substr(i + 1);
    for (size_t j = 0; j < raw.size(); ++j) {
      if (raw[j] != '{') {
        spec += raw[j];
        continue;
      }
      if (nested) return Error::New("max string recursion exceeded");
      size_t close = raw.find('}', j);
      if (close == std::string_view::npos) return Error::New("expected '}' before end of string");
      auto inner = Replace(raw.substr(j + 1, close - j - 1), vars, true);
      if (!inner.ok()) return inner.error();
      // Inserted as plain spec text and not scanned again: with w = 6, ">{w}" becomes ">6".
      spec += *inner;
      j = close;
    }
  }
  // Declared here so that the key holders filled during Resolve last until FormatOne has returned.
  std::vector<Any> keep;
  auto v = Resolve(name, vars, keep);
  if (!v.ok()) return v.error();
  return FormatOne(*v, conversion, spec);
}

}  // namespace

Result<std::string> FormatBraces(std::string_view text, const std::map<std::string, Any>& vars) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t at = text.find_first_of("{}", i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    i = at;
    if (text[i] == '}') {
      if (i + 1 < n && text[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      return Error::New("single '}' encountered in format string");
    }
    // Doubled braces are tested before a field is opened, so "{{{s}}}" reads as a literal '{', the
    // field "{s}" and a literal '}'.
    if (i + 1 < n && text[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    if (i + 1 >= n) return Error::New("single '{' encountered in format string");
    // The field runs to the matching '}', so that a spec may hold "{width}".
    size_t j = i + 1;
    for (int depth = 1, in_name = 1; j < n; ++j) {
      if (in_name && text[j] == '[') {
        // Brackets of an index are taken as they are.
        size_t close = text.find(']', j);
        if (close == std::string_view::npos) {
          j = n;
          break;
        }
        j = close;
        continue;
      }
      // From here on '[' is ordinary spec text, for instance a fill character, and no longer needs
      // a closing ']'.
      if (text[j] == ':' || text[j] == '!') in_name = 0;
      if (text[j] == '{') ++depth;
      if (text[j] == '}' && --depth == 0) break;
    }
    if (j >= n) return Error::New("expected '}' before end of string");
    auto piece = Replace(text.substr(i + 1, j - i - 1), vars, false);
    if (!piece.ok()) return piece.error();
    // The result is appended and scanning resumes behind the field, so braces inside a value are
    // never expanded.
    out += *piece;
    i = j + 1;
  }
  return out;
}

}  // namespace ravo
