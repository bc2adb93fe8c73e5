/*
 * Converts between JSON text and C++ values that `Type` descriptors describe at run time. The
 * decoder moves a cursor over the text and stores values as it goes; a syntax error stops it,
 * while a value that does not fit is skipped and the first such error is kept for the end. The
 * encoder walks a value and appends its text to one string. In both directions records go through
 * a plan, a flattened field list built from json tags and cached per type. The public functions
 * each create their own decoder or encoder, so the plan cache is the only mutable state that calls
 * share.
 */
#include "ravo/platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "ravo/platform/format.h"

namespace ravo {
namespace {

// Nesting limit of objects, arrays and references, for reading and writing.
// Both directions recurse on the machine stack, and so does destroying a
// deeply nested `Any` tree; the limit keeps all three well inside the small
// stacks of pool threads.
constexpr int kMaxDepth = 1000;

// Reading and writing recurse once per level of nesting, so the recursive
// functions keep their frames small: everything bulky or rare (errors, own
// JSON forms, numbers, bytes) lives in helpers that are not inlined into them.
#define RAVO_JSON_COLD [[gnu::noinline, gnu::cold]]

// ---- record plans ----

// One JSON member of a record, after embedded records have been flattened.
struct PlanField {
  std::string name;                // JSON key
  // Escaped once when the plan is built, so writing a record only has to append it.
  std::string key;                 // the key written as JSON text with its colon
  // Points at the descriptors that `Type::Fields()` hands out, which must outlive the plan.
  std::vector<const Field*> path;  // from the record down to the field
  const Type* type = nullptr;
  bool omitempty = false;
  bool tagged = false;  // the name comes from a json tag
  int depth = 0;        // embedding depth, for resolving name conflicts

  // Replaces the address at each step, so the last one is the field itself. A field at embedding
  // depth 2 has a path of three entries: two embedded records, then the field.
  void* Get(void* record) const {
    for (const Field* f : path) record = f->Get(record);
    return record;
  }
};

// Fields stand in declaration order, with those of an embedded record at the place where it was
// embedded, and no two share a name. The encoder writes members in this order.
struct Plan {
  std::vector<PlanField> fields;
};

// Declared early because the plan builder escapes keys with the same code that writes string
// values.
void WriteString(std::string& out, std::string_view s);

// Appends the JSON members of t to `out`, calling itself for embedded records. `path` is shared
// scratch space: on entry it leads to t, and it is restored before returning. Duplicate names are
// left in `out` for BuildPlan to settle.
void CollectFields(const Type* t, std::vector<const Field*>& path, int depth, std::vector<PlanField>& out) {
  for (const Field& f : t->Fields()) {
    if (!f.exported) continue;
    std::optional<std::string> tag = f.Tag("json");
    // Only the exact tag "-" hides a field. The tag "-," names the member "-".
    if (tag && *tag == "-") continue;
    std::string_view name, opts;
    if (tag) {
      std::string_view tv(*tag);
      size_t comma = tv.find(',');
      // With no comma the whole tag is the name. "id,omitempty" splits into "id" and "omitempty";
      // ",omitempty" leaves the name empty, and the field's own name is used below.
      name = tv.substr(0, comma);
      if (comma != std::string_view::npos) opts = tv.substr(comma + 1);
    }
    path.push_back(&f);
    // An embedded record without a json name dissolves into its parent, and the options in its tag
    // then play no part. With a name it becomes an ordinary member holding an object. An embedded
    // reference is not of kind Struct, so it also stays a member.
    if (f.embedded && name.empty() && f.type()->kind() == Kind::Struct) {
      CollectFields(f.type(), path, depth + 1, out);
    } else {
      PlanField pf;
      pf.name = name.empty() ? f.name : std::string(name);
      pf.tagged = !name.empty();
      pf.path = path;
      pf.type = f.type();
      pf.depth = depth;
      // Options other than omitempty are passed over without an error.
      for (std::string_view rest = opts; !rest.empty();) {
        size_t comma = rest.find(',');
        if (rest.substr(0, comma) == "omitempty") pf.omitempty = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      WriteString(pf.key, pf.name);
      pf.key += ':';
      out.push_back(std::move(pf));
    }
    // Undoes the push above; otherwise the paths of later siblings would lead through this field.
    path.pop_back();
  }
}

std::unique_ptr<Plan> BuildPlan(const Type* t) {
  std::vector<PlanField> all;
  std::vector<const Field*> path;
  CollectFields(t, path, 0, all);
  // A key used more than once goes to the least deeply embedded field; among
  // several at that depth, to the only tagged one; otherwise to none of them.
  auto plan = std::make_unique<Plan>();
  // Each field is compared with all others of its name, which is quadratic but happens while
  // building a plan, not per value. The first inner loop finds the least depth, the second counts
  // the fields at that depth and how many of them are tagged.
  for (size_t i = 0; i < all.size(); ++i) {
    int min_depth = all[i].depth;
    size_t at_min = 0, tagged_at_min = 0, first = i;
    bool seen_before = false;
    for (size_t j = 0; j < all.size(); ++j) {
      if (all[j].name != all[i].name) continue;
      if (j < i) seen_before = true;
      min_depth = std::min(min_depth, all[j].depth);
    }
    if (seen_before && all[i].depth > min_depth) continue;
    for (size_t j = 0; j < all.size(); ++j) {
      if (all[j].name != all[i].name || all[j].depth != min_depth) continue;
      ++at_min;
      // With exactly one tagged field at the least depth, `first` ends up as its index.
      if (all[j].tagged) ++tagged_at_min, first = j;
    }
    if (all[i].depth != min_depth) continue;
    // Say two embedded records both have "id" at depth 1. If neither is tagged, `at_min` is 2 and
    // `tagged_at_min` is 0, so the key vanishes from the plan. If one is tagged, that one stays.
    // An "id" in the outer record, at depth 0, beats both.
    if (at_min == 1 || (tagged_at_min == 1 && first == i)) plan->fields.push_back(all[i]);
  }
  return plan;
}

// The reference stays valid while nested values call this again: both maps hold pointers to plans,
// so a rehash does not move the plans themselves.
const Plan& PlanOf(const Type* t) {
  // Plans live for the whole process, like descriptors. Each thread keeps its
  // own index in front of the shared one, so the hot path takes no lock.
  thread_local std::unordered_map<const Type*, const Plan*> local;
  if (auto it = local.find(t); it != local.end()) return *it->second;
  static std::shared_mutex mu;
  // Never deleted, so threads that are still running while statics are destroyed can go on using
  // it.
  static auto* shared = new std::unordered_map<const Type*, std::unique_ptr<Plan>>();
  const Plan* found = nullptr;
  {
    std::shared_lock lock(mu);
    if (auto it = shared->find(t); it != shared->end()) found = it->second.get();
  }
  if (!found) {
    // Built without holding the lock, so two threads may build the same plan. `emplace` keeps the
    // one that came first, and reading it back through `it` gives both threads the same plan.
    std::unique_ptr<Plan> plan = BuildPlan(t);
    std::unique_lock lock(mu);
    auto [it, inserted] = shared->emplace(t, std::move(plan));
    found = it->second.get();
  }
  local.emplace(t, found);
  return *found;
}

// ---- text helpers ----

// Length of the valid UTF-8 sequence at s (n bytes available), or 0.
size_t Utf8Len(const unsigned char* s, size_t n) {
  // Reads s[0] at once, so n must be at least 1.
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t min;
  // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 would lead past U+10FFFF,
  // so neither is accepted as a first byte.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  // The mask keeps the payload bits of the first byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
  // For e2 82 ac, `cp` goes 0x2, 0x82, 0x20ac.
  uint32_t cp = c & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  // `min` rejects overlong forms: e0 80 80 decodes to 0, but three bytes are only right from 0x800
  // up. Surrogates are not characters in UTF-8 either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Does not check for surrogates; Unquote replaces unpaired ones before calling. For example, 0xe9
// becomes c3 a9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes a JSON string can carry as they are: printable ASCII except the
// quote, the backslash and the three characters that matter to HTML.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    // The range includes 0x7f. Bytes from 0x80 up stay false, which sends them through the UTF-8
    // check in WriteString.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr SafeTable kSafe;

// Bytes from `start` to `i` are a pending run that needs no change. It is copied in one piece when
// something must be replaced and once more at the end, so each branch that writes a replacement
// has to move `start` past it.
void WriteString(std::string& out, std::string_view s) {
  out += '"';
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), start = 0, i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8Len(b + i, n - i);
      if (len == 0) {
        out.append(s.data() + start, i - start);
        // Each bad byte gets a replacement of its own, and scanning resumes at the very next byte.
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in script text.
      if (len == 3 && c == 0xe2 && b[i + 1] == 0x80 && (b[i + 2] == 0xa8 || b[i + 2] == 0xa9)) {
        out.append(s.data() + start, i - start);
        out += b[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
        start = i += 3;
        continue;
      }
      // A valid sequence joins the pending run and is written unescaped.
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

// Shortest text that reads back as the same number: plain digits for
// magnitudes in [1e-6, 1e21), exponent form otherwise ("1e+21", "1e-7").
void WriteFloat(std::string& out, double v, bool is32) {
  // Expects a finite v; Scalar turns away infinities and NaN before calling.
  double a = std::fabs(v);
  // A float is compared with float limits. 1e-6f is slightly below the double 1e-6, so comparing
  // it as a double would put it into exponent form.
  bool exp = a != 0 && (is32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                             : (a < 1e-6 || a >= 1e21));
  char buf[400];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  // Converting as float gives the shortest digits that identify the float: 0.1f is written as 0.1,
  // not with the extra digits it has as a double.
  std::to_chars_result r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                                : std::to_chars(buf, buf + sizeof buf, v, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // `to_chars` writes at least two exponent digits, so "1e-07" is shortened to "1e-7". "1e-10" has
  // no zero in that place and stays as it is.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename I>
void WriteInt(std::string& out, I v) {
  // The longest 64-bit integer takes 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void WriteBase64(std::string& out, const unsigned char* b, size_t n) {
  out += '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes remain, filled up with zero bits. A single byte 0x41 gives v = 0x410000,
  // whose two top groups are both 16, so the text is "QQ==".
  if (i < n) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < n) v |= uint32_t{b[i + 1]} << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Decodes standard base64 with padding; line breaks are ignored. Returns the
// offset of the first bad byte, or -1 when the text is good.
long DecodeBase64(std::string_view s, std::vector<uint8_t>* out) {
  // On failure `out` holds what was decoded up to the bad byte, so callers should use it only when
  // -1 is returned.
  out->clear();
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' && count % 4 >= 2) {
      // Padding is accepted only as the third or fourth character of a group, and it counts
      // towards the group's length.
      ++pad;
      ++count;
      continue;
    } else {
      return static_cast<long>(i);
    }
    // No data may follow padding.
    if (pad) return static_cast<long>(i);
    ++count;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Old bits are left in `acc`; the cast to a byte drops them. For "QQ==" the two values of 16
      // give acc = 1040 with 12 bits, and 1040 >> 4 is 65. The last 4 bits are ignored.
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // An incomplete group is reported at the end of the text, since no single byte is to blame.
  if (count % 4 != 0) return static_cast<long>(s.size());
  return -1;
}

// Tells which lists are written as base64 strings and can be read from them. Elements with a JSON
// form of their own keep it, and lists without `index` are left out because their bytes cannot be
// addressed.
bool IsBytes(const Type* t) {
  return t->kind() == Kind::List && t->Elem()->kind() == Kind::Uint8 && !t->Elem()->HasOwnJSON() &&
         t->ops().index != nullptr;
}

// ---- reading ----

// What a character looks like inside an error text.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xf] + "'";
}

struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // Unlike kSafe, this lets the HTML characters through, since they need no escape when reading.
    // Control bytes and bytes from 0x80 up stay false and are examined one by one in ScanString.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Decoder {
 public:
  // The text is not copied, so it must outlive the decoder and any view taken from it.
  explicit Decoder(std::string_view text) : b_(text.data()), p_(text.data()), e_(text.data() + text.size()) {}

  // Each returns false on a syntax error (in syntax_), which ends reading.
  // Values that do not fit their destination are skipped and remembered in
  // type_err_ (the first one), and reading goes on.
  bool Value(const Type* t, void* ptr);
  bool Skip(std::string* compact);
  bool AnyValue(Any* out);

  void Ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ == e_; }
  // Reads the string literal at the current position into *out and tells
  // the offset just after it.
  bool StringLiteral(std::string* out, size_t* end) {
    if (p_ >= e_) return Eof();
    if (*p_ != '"') return Fail("looking for beginning of string");
    std::string_view v;
    if (!String(&v)) return false;
    // Copied because the view may point into `buf_`, which goes away with the decoder.
    out->assign(v);
    *end = static_cast<size_t>(p_ - b_);
    return true;
  }
  bool TrailingCheck() {
    Ws();
    if (p_ != e_) return Fail("after top-level value");
    return true;
  }

  // Set whenever a reading method returns false. The public functions report it ahead of
  // type_err_.
  Error syntax_;
  Error type_err_;

 private:
  RAVO_JSON_COLD bool Eof() {
    syntax_ = Errorf("json: syntax error at offset %d: unexpected end of JSON input",
                     static_cast<int64_t>(e_ - b_));
    return false;
  }
  // "invalid character 'x' <context>" at the current position.
  RAVO_JSON_COLD bool Fail(const char* context) {
    if (p_ >= e_) return Eof();
    syntax_ = Errorf("json: syntax error at offset %d: invalid character %s %s",
                     static_cast<int64_t>(p_ - b_), QuoteChar(static_cast<unsigned char>(*p_)), context);
    return false;
  }
  RAVO_JSON_COLD bool TooDeep() {
    syntax_ = Errorf("json: syntax error at offset %d: exceeded max depth", static_cast<int64_t>(p_ - b_));
    return false;
  }
  RAVO_JSON_COLD void Save(Error err) {
    if (!type_err_) type_err_ = std::move(err);
  }
  RAVO_JSON_COLD void SaveMismatch(std::string_view what, const Type* t) {
    // The input's own text (a number of any length) is cut short.
    constexpr size_t kMaxQuoted = 64;
    std::string quoted(what.substr(0, kMaxQuoted));
    if (what.size() > kMaxQuoted) quoted += "...";
    if (!type_err_) type_err_ = Errorf("json: cannot unmarshal %s into value of type %s", quoted, t->String());
  }
  // Remembers that the value ahead does not fit t and skips it.
  RAVO_JSON_COLD bool Mismatch(const Type* t) {
    static constexpr const char* kNames[] = {"object", "array", "string", "bool", "number"};
    char c = *p_;
    // A character that starts no other value counts as a number here. If it starts no number
    // either, Skip below fails, and the syntax error wins over the mismatch saved here.
    int k = c == '{' ? 0 : c == '[' ? 1 : c == '"' ? 2 : (c == 't' || c == 'f') ? 3 : 4;
    // A null that a type cannot take is skipped without an error.
    if (c != 'n') SaveMismatch(kNames[k], t);
    return Skip(nullptr);
  }

  bool Literal(std::string_view word);
  RAVO_JSON_COLD bool LiteralFail(std::string_view word, size_t i);
  bool Number(std::string_view* out);
  // Checks the string ahead; [start, end) is its content. `simple` tells that
  // it has no escapes and is valid UTF-8, so the content is its value.
  bool ScanString(const char** start, const char** end, bool* simple);
  // Reads the string ahead; the view points into the text or into buf_.
  bool String(std::string_view* out);
  void Unquote(const char* s, const char* e, std::string& out);

  [[gnu::noinline]] bool Record(const Type* t, void* ptr);
  [[gnu::noinline]] bool MapInto(const Type* t, void* ptr);
  [[gnu::noinline]] bool ListInto(const Type* t, void* ptr);
  [[gnu::noinline]] bool NumberInto(const Type* t, void* ptr);
  [[gnu::noinline]] bool StringInto(const Type* t, void* ptr);
  [[gnu::noinline]] Any AnyNumber();
  [[gnu::noinline]] bool OwnJSON(const Type* t, void* ptr);
  // Turns an object key into a map key of type kt.
  [[gnu::noinline]] bool MapKey(const Type* kt, std::string_view key, Any* out);
  [[gnu::noinline]] bool InterfaceInto(const Type* t, void* ptr);
  // Reads the key and the colon of the next object member.
  bool Key(std::string_view* key);
  // After a member or element: true in *more for ',' and false for the closer.
  bool Next(char closer, const char* context, bool* more);

  // Start of the text, used for offsets in errors.
  const char* b_;
  // The cursor. On a syntax error it stays at the offending character, which Fail quotes.
  const char* p_;
  const char* e_;
  // Objects and arrays open at the moment. Whoever opens one adds 1; Next subtracts it at the
  // closer, and empty containers, which do not get to Next, subtract it themselves.
  int depth_ = 0;
  // Holds the last string that needed unescaping. The next such string overwrites it.
  std::string buf_;
};

// Moves p_ along with the word so that an error points at the exact character: "nul1" fails at
// offset 3 with '1', expecting 'l'.
bool Decoder::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ >= e_) return Eof();
    if (*p_ != word[i]) return LiteralFail(word, i);
  }
  return true;
}

bool Decoder::LiteralFail(std::string_view word, size_t i) {
  std::string ctx = i == 0 ? std::string("looking for beginning of value")
                           : "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
  return Fail(ctx.c_str());
}

// Checks the JSON grammar only and hands back the text, so each destination can convert it at its
// own precision. A leading zero ends the integer part: "01" yields "0", and the '1' is then
// rejected by whoever reads on.
bool Decoder::Number(std::string_view* out) {
  const char* s = p_;
  if (p_ < e_ && *p_ == '-') ++p_;
  if (p_ >= e_) return Eof();
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return Fail(p_ == s ? "looking for beginning of value" : "in numeric literal");
  }
  if (p_ < e_ && *p_ == '.') {
    ++p_;
    if (p_ >= e_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Fail("after decimal point in numeric literal");
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= e_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Fail("in exponent of numeric literal");
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  *out = std::string_view(s, static_cast<size_t>(p_ - s));
  return true;
}

// Expects p_ at the opening quote and leaves it after the closing one. Finding the end first means
// that strings without escapes need no copy.
bool Decoder::ScanString(const char** start, const char** end, bool* simple) {
  ++p_;  // the opening quote
  *start = p_;
  *simple = true;
  for (;;) {
    while (p_ < e_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ >= e_) return Eof();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      *end = p_++;
      return true;
    }
    if (c == '\\') {
      *simple = false;
      ++p_;
      if (p_ >= e_) return Eof();
      char x = *p_;
      if (x == 'u') {
        // Stops on the fourth hex digit; the shared step below moves past it. Surrogate pairs are
        // not looked at here, that is up to Unquote.
        for (int i = 0; i < 4; ++i) {
          ++p_;
          if (p_ >= e_) return Eof();
          if (HexVal(*p_) < 0) return Fail("in \\u hexadecimal character escape");
        }
      } else if (!std::strchr("\"\\/bfnrt", x) || x == 0) {
        return Fail("in string escape code");
      }
      ++p_;
      continue;
    }
    if (c < 0x20) return Fail("in string literal");
    size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(e_ - p_));
    if (len == 0) {
      *simple = false;
      // An invalid byte is no syntax error. It is stepped over here, and clearing `simple` makes
      // Unquote replace it.
      len = 1;
    }
    p_ += len;
  }
}

// Relies on ScanString having accepted the same range: an escape is complete and its hex digits
// are valid, so neither is checked again.
void Decoder::Unquote(const char* s, const char* e, std::string& out) {
  out.clear();
  while (s < e) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\\') {
      char x = s[1];
      s += 2;
      switch (x) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [](const char* h) {
            return static_cast<uint32_t>((HexVal(h[0]) << 12) | (HexVal(h[1]) << 8) | (HexVal(h[2]) << 4) |
                                         HexVal(h[3]));
          };
          uint32_t cp = hex4(s);
          s += 4;
          if (cp >= 0xd800 && cp < 0xdc00) {
            // A high surrogate pairs with a following low one.
            if (e - s >= 6 && s[0] == '\\' && s[1] == 'u') {
              uint32_t lo = hex4(s + 2);
              if (lo >= 0xdc00 && lo < 0xe000) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                s += 6;
              } else {
                cp = 0xfffd;
              }
            } else {
              cp = 0xfffd;
            }
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            cp = 0xfffd;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: out += x;  // '"', '\\' and '/'
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++s;
      continue;
    }
    size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(s), static_cast<size_t>(e - s));
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++s;
    } else {
      out.append(s, len);
      s += len;
    }
  }
}

// The view is good only until the next string that needs unescaping, so callers use or copy it
// before reading on.
bool Decoder::String(std::string_view* out) {
  const char *s, *e;
  bool simple;
  if (!ScanString(&s, &e, &simple)) return false;
  if (simple) {
    *out = std::string_view(s, static_cast<size_t>(e - s));
  } else {
    Unquote(s, e, buf_);
    *out = buf_;
  }
  return true;
}

bool Decoder::Key(std::string_view* key) {
  Ws();
  if (p_ >= e_) return Eof();
  if (*p_ != '"') return Fail("looking for beginning of object key string");
  if (!String(key)) return false;
  Ws();
  if (p_ >= e_) return Eof();
  if (*p_ != ':') return Fail("after object key");
  ++p_;
  return true;
}

// After a comma the caller must find another key or value, which is how a trailing comma as in
// "[1,]" becomes a syntax error.
bool Decoder::Next(char closer, const char* context, bool* more) {
  Ws();
  if (p_ >= e_) return Eof();
  if (*p_ == ',') {
    ++p_;
    *more = true;
    return true;
  }
  if (*p_ == closer) {
    ++p_;
    *more = false;
    --depth_;
    return true;
  }
  return Fail(context);
}

// Checks the value ahead and steps over it. With `out` set it also appends the value without
// whitespace. On failure `out` may hold part of the value, so the caller has to cut it back.
bool Decoder::Skip(std::string* out) {
  Ws();
  if (p_ >= e_) return Eof();
  switch (*p_) {
    case '{': {
      if (++depth_ > kMaxDepth) return TooDeep();
      ++p_;
      if (out) *out += '{';
      Ws();
      if (p_ < e_ && *p_ == '}') {
        ++p_;
        --depth_;
        if (out) *out += '}';
        return true;
      }
      for (bool more = true; more;) {
        Ws();
        if (p_ >= e_) return Eof();
        if (*p_ != '"') return Fail("looking for beginning of object key string");
        // The key is a string value, so the same code checks and copies it.
        if (!Skip(out)) return false;
        Ws();
        if (p_ >= e_) return Eof();
        if (*p_ != ':') return Fail("after object key");
        ++p_;
        if (out) *out += ':';
        if (!Skip(out) || !Next('}', "after object key:value pair", &more)) return false;
        if (out) *out += more ? ',' : '}';
      }
      return true;
    }
    case '[': {
      if (++depth_ > kMaxDepth) return TooDeep();
      ++p_;
      if (out) *out += '[';
      Ws();
      if (p_ < e_ && *p_ == ']') {
        ++p_;
        --depth_;
        if (out) *out += ']';
        return true;
      }
      for (bool more = true; more;) {
        if (!Skip(out) || !Next(']', "after array element", &more)) return false;
        if (out) *out += more ? ',' : ']';
      }
      return true;
    }
    case '"': {
      const char *s, *e;
      bool simple;
      if (!ScanString(&s, &e, &simple)) return false;
      if (out) {
        // Copied as written, with the characters that matter to HTML escaped.
        *out += '"';
        // `from` starts the run not yet copied. The bytes looked for here cannot be part of an
        // escape sequence, so existing escapes pass through untouched.
        const char* from = s;
        for (const char* q = s; q < e; ++q) {
          const char* rep = nullptr;
          size_t skip = 1;
          if (*q == '<')
            rep = "\\u003c";
          else if (*q == '>')
            rep = "\\u003e";
          else if (*q == '&')
            rep = "\\u0026";
          else if (*q == '\xe2' && e - q >= 3 && q[1] == '\x80' && (q[2] == '\xa8' || q[2] == '\xa9')) {
            rep = q[2] == '\xa8' ? "\\u2028" : "\\u2029";
            skip = 3;
          }
          if (rep) {
            out->append(from, q);
            *out += rep;
            // The loop adds one more, so q moves past the whole character: three bytes for U+2028
            // and U+2029.
            q += skip - 1;
            from = q + 1;
          }
        }
        out->append(from, e);
        *out += '"';
      }
      return true;
    }
    case 't':
      if (out) *out += "true";
      return Literal("true");
    case 'f':
      if (out) *out += "false";
      return Literal("false");
    case 'n':
      if (out) *out += "null";
      return Literal("null");
    default: {
      std::string_view num;
      if (!Number(&num)) return false;
      if (out) *out += num;
      return true;
    }
  }
}

// Parses a decimal integer literal (no fraction or exponent).
bool ParseInt(std::string_view s, int64_t* v) {
  // Both the error code and the end are checked: `from_chars` stops at the '.' in "1.0" and
  // reports success, yet that text must not pass as an integer.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
// `from_chars` takes no minus sign for unsigned types, so even "-0" fails.
bool ParseUint(std::string_view s, uint64_t* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Parses a JSON number as a float of 32 or 64 bits. A value too small to
// represent reads as zero; one too large fails.
template <typename F>
bool ParseFloat(std::string_view s, F* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  if (r.ec == std::errc()) return true;
  // The error does not say in which direction the value was out of range, so the decimal position
  // of the first nonzero digit decides below.
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: an underflow when the decimal exponent is negative.
  size_t i = s[0] == '-' ? 1 : 0;
  long int_digits = 0, lead_frac_zeros = 0;
  bool nonzero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0' || nonzero) nonzero = true, ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (!nonzero && s[i] == '0')
        ++lead_frac_zeros;
      else
        nonzero = true;
    }
  }
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Capped so that a very long exponent cannot overflow.
    for (; i < s.size(); ++i) exp = std::min(exp * 10 + (s[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  // 1e-400 gives 1 - 400 = -399 and reads as zero; 0.001e-400 gives -400 - 2 = -402, also zero.
  // 1e400 gives 401 and fails.
  long magnitude = int_digits > 0 ? int_digits + exp : exp - lead_frac_zeros;
  if (magnitude <= 0) {
    *v = s[0] == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

// The syntax is checked first, so a failed conversion leaves the cursor after the number and the
// destination unchanged, and reading goes on. Integer destinations take plain digits only: "1e2"
// is a mismatch even though its value is whole.
bool Decoder::NumberInto(const Type* t, void* ptr) {
  std::string_view num;
  if (!Number(&num)) return false;
  ValueRef r(t, ptr);
  Kind k = t->kind();
  if (IsSignedIntKind(k)) {
    int64_t v;
    if (!ParseInt(num, &v) || r.OverflowInt(v)) {
      SaveMismatch("number " + std::string(num), t);
    } else {
      r.SetInt(v);
    }
  } else if (IsUnsignedIntKind(k)) {
    uint64_t v;
    if (!ParseUint(num, &v) || r.OverflowUint(v)) {
      SaveMismatch("number " + std::string(num), t);
    } else {
      r.SetUint(v);
    }
  } else if (k == Kind::Float32) {
    // Parsed as float directly, so it is rounded once and held to the float range: 1e39 fails here
    // but fits a double.
    float v;
    if (!ParseFloat(num, &v)) {
      SaveMismatch("number " + std::string(num), t);
    } else {
      *static_cast<float*>(ptr) = v;
    }
  } else if (k == Kind::Float64) {
    double v;
    if (!ParseFloat(num, &v)) {
      SaveMismatch("number " + std::string(num), t);
    } else {
      *static_cast<double*>(ptr) = v;
    }
  } else {
    SaveMismatch("number", t);
  }
  return true;
}

// Members missing from the text keep their old values, and unknown keys are checked and skipped.
// Expects p_ at the '{'.
bool Decoder::Record(const Type* t, void* ptr) {
  if (++depth_ > kMaxDepth) return TooDeep();
  ++p_;
  Ws();
  if (p_ < e_ && *p_ == '}') {
    ++p_;
    --depth_;
    return true;
  }
  const Plan& plan = PlanOf(t);
  for (bool more = true; more;) {
    // May point into `buf_`, so the field is looked up before the value is read.
    std::string_view key;
    if (!Key(&key)) return false;
    // An exact match of the key first, then one that ignores ASCII case.
    const PlanField* pf = nullptr;
    for (const PlanField& f : plan.fields) {
      if (f.name == key) {
        pf = &f;
        break;
      }
    }
    // The second pass runs only when the first found nothing, so with fields "id" and "ID" each
    // key still reaches its own field, whatever their order.
    if (!pf) {
      for (const PlanField& f : plan.fields) {
        if (f.name.size() == key.size() &&
            std::equal(key.begin(), key.end(), f.name.begin(), [](char a, char b) {
              return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
            })) {
          pf = &f;
          break;
        }
      }
    }
    if (!(pf ? Value(pf->type, pf->Get(ptr)) : Skip(nullptr))) return false;
    if (!Next('}', "after object key:value pair", &more)) return false;
  }
  return true;
}

// MapInto has already checked the kind of kt, so the last branch can only be an unsigned integer.
// With an 8-bit signed key, "300" parses but overflows; the mismatch is saved and the caller drops
// that member.
bool Decoder::MapKey(const Type* kt, std::string_view key, Any* out) {
  *out = Any::Zero(kt);
  ValueRef kr = out->Edit();
  Kind kk = kt->kind();
  bool ok = true;
  if (kk == Kind::String) {
    kr.SetString(std::string(key));
  } else if (IsSignedIntKind(kk)) {
    int64_t v;
    ok = ParseInt(key, &v) && !kr.OverflowInt(v);
    if (ok) kr.SetInt(v);
  } else {
    uint64_t v;
    ok = ParseUint(key, &v) && !kr.OverflowUint(v);
    if (ok) kr.SetUint(v);
  }
  if (!ok) SaveMismatch("number " + std::string(key), kt);
  return ok;
}

// Members are added to what the map already holds; other entries stay.
bool Decoder::MapInto(const Type* t, void* ptr) {
  const Type* kt = t->Key();
  const Type* vt = t->Elem();
  Kind kk = kt->kind();
  // Comes before `depth_` is raised, because Mismatch skips the whole object and Skip does its own
  // counting.
  if (kk != Kind::String && !IsSignedIntKind(kk) && !IsUnsignedIntKind(kk)) return Mismatch(t);
  if (++depth_ > kMaxDepth) return TooDeep();
  ++p_;
  Ws();
  if (p_ < e_ && *p_ == '}') {
    ++p_;
    --depth_;
    return true;
  }
  const TypeOps& ops = t->ops();
  // The common key type is passed by address from a reused string instead of being wrapped in an
  // `Any` for each member.
  const bool plain_key = kt == TypeOf<std::string>();
  Any key_any;  // keys of other types than std::string
  std::string key_str;
  for (bool more = true; more;) {
    std::string_view key;
    if (!Key(&key)) return false;
    const void* kp = nullptr;
    if (plain_key) {
      key_str.assign(key);
      kp = &key_str;
    } else if (MapKey(kt, key, &key_any)) {
      kp = key_any.data();
    }
    if (kp) {
      size_t before = ops.len(ptr);
      void* vp = ops.map_emplace(ptr, kp);
      // A repeated key gets a fresh value, not a merge into the old one.
      if (ops.len(ptr) == before) ValueRef(vt, vp).SetZero();
      if (!Value(vt, vp)) return false;
    } else if (!Skip(nullptr)) {
      return false;
    }
    if (!Next('}', "after object key:value pair", &more)) return false;
  }
  return true;
}

bool Decoder::ListInto(const Type* t, void* ptr) {
  const Type* et = t->Elem();
  const TypeOps& ops = t->ops();
  const bool is_list = t->kind() == Kind::List;
  // A list without `index` packs its elements, as std::vector<bool> does, so they have no address
  // to decode into. A local bool takes each value and is then appended.
  const bool bools = is_list && !ops.index;
  if (bools && t != TypeOf<std::vector<bool>>()) return Mismatch(t);
  if (++depth_ > kMaxDepth) return TooDeep();
  ++p_;
  size_t n = 0;
  const size_t cap = is_list ? 0 : t->Len();
  // Emptied first, so the new list does not build on old elements. A fixed array is filled in
  // place instead.
  if (is_list) ops.resize(ptr, 0);
  Ws();
  if (p_ < e_ && *p_ == ']') {
    ++p_;
    --depth_;
  } else {
    for (bool more = true; more; ++n) {
      bool ok;
      if (bools) {
        bool v = false;
        ok = Value(et, &v);
        static_cast<std::vector<bool>*>(ptr)->push_back(v);
      } else if (is_list) {
        // The list grows by one, then the element is looked up again, as growing may have moved
        // the storage. An element that does not fit its type still takes up its place.
        ops.resize(ptr, n + 1);
        ok = Value(et, ops.index(ptr, n));
      } else if (n < cap) {
        ok = Value(et, ops.index(ptr, n));
      } else {
        // Elements beyond the length of a fixed array are checked and dropped.
        ok = Skip(nullptr);
      }
      if (!ok || !Next(']', "after array element", &more)) return false;
    }
  }
  // Clears the rest of a fixed array: with length 3, "[1,2]" leaves n = 2 and element 2 is zeroed.
  // For lists `cap` is 0, so nothing happens.
  for (size_t i = n; i < cap; ++i) ValueRef(et, ops.index(ptr, i)).SetZero();
  return true;
}

bool Decoder::InterfaceInto(const Type* t, void* ptr) {
  if (t == TypeOf<Any>()) {
    // Read into a local first, so a syntax error inside leaves the destination as it was.
    Any v;
    if (!AnyValue(&v)) return false;
    *static_cast<Any*>(ptr) = std::move(v);
    return true;
  }
  if (*p_ == 'n') {
    if (!Literal("null")) return false;
    ValueRef(t, ptr).SetZero();
    return true;
  }
  // Matches the writing side, where an Error becomes its message as a string.
  if (t == TypeOf<Error>() && *p_ == '"') {
    std::string_view s;
    if (!String(&s)) return false;
    *static_cast<Error*>(ptr) = Error::New(std::string(s));
    return true;
  }
  return Mismatch(t);
}

// Chooses the type from the text alone: objects become std::map, arrays std::vector<Any>, numbers
// double, and null an empty `Any`.
bool Decoder::AnyValue(Any* out) {
  Ws();
  if (p_ >= e_) return Eof();
  switch (*p_) {
    case '{': {
      if (++depth_ > kMaxDepth) return TooDeep();
      ++p_;
      std::map<std::string, Any> m;
      Ws();
      if (p_ < e_ && *p_ == '}') {
        ++p_;
        --depth_;
      } else {
        for (bool more = true; more;) {
          std::string_view key;
          if (!Key(&key)) return false;
          // For a repeated key the slot is the same one, and the later value replaces the earlier.
          Any& slot = m[std::string(key)];
          if (!AnyValue(&slot) || !Next('}', "after object key:value pair", &more)) return false;
        }
      }
      *out = std::move(m);
      return true;
    }
    case '[': {
      if (++depth_ > kMaxDepth) return TooDeep();
      ++p_;
      std::vector<Any> list;
      Ws();
      if (p_ < e_ && *p_ == ']') {
        ++p_;
        --depth_;
      } else {
        for (bool more = true; more;) {
          list.emplace_back();
          // The pointer to the last element is used only until the list grows again.
          if (!AnyValue(&list.back()) || !Next(']', "after array element", &more)) return false;
        }
      }
      *out = std::move(list);
      return true;
    }
    case '"': {
      std::string_view s;
      if (!String(&s)) return false;
      *out = std::string(s);
      return true;
    }
    case 't': *out = true; return Literal("true");
    case 'f': *out = false; return Literal("false");
    case 'n': out->Reset(); return Literal("null");
    default:
      if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return Fail("looking for beginning of value");
      *out = AnyNumber();
      // An empty `Any` from AnyNumber can mean bad syntax or a number too large for a double. Only
      // the first ends reading.
      return syntax_.ok();
  }
}

Any Decoder::AnyNumber() {
  std::string_view num;
  if (!Number(&num)) return Any();
  double v;
  if (ParseFloat(num, &v)) return v;
  SaveMismatch("number " + std::string(num), TypeOf<double>());
  return Any();
}

bool Decoder::StringInto(const Type* t, void* ptr) {
  if (t->kind() == Kind::String) {
    std::string_view s;
    if (!String(&s)) return false;
    if (t == TypeOf<std::string>()) {
      static_cast<std::string*>(ptr)->assign(s);
    } else {
      ValueRef(t, ptr).SetString(std::string(s));
    }
    return true;
  }
  // Escapes are decoded before the base64, so "\/" works as '/', and the byte position in the
  // error counts in the unescaped text. Bad data leaves the destination unchanged.
  if (IsBytes(t)) {
    const char* at = p_;
    std::string_view s;
    if (!String(&s)) return false;
    std::vector<uint8_t> bytes;
    if (long bad = DecodeBase64(s, &bytes); bad >= 0) {
      Save(Errorf("json: illegal base64 data at input byte %d in value at offset %d",
                  static_cast<int64_t>(bad), static_cast<int64_t>(at - b_)));
      return true;
    }
    ValueRef r(t, ptr);
    r.Resize(bytes.size());
    if (!bytes.empty()) std::memcpy(r.Index(0).ptr(), bytes.data(), bytes.size());
    return true;
  }
  return Mismatch(t);
}

// A type with its own JSON form reads the whole text of the value ahead.
bool Decoder::OwnJSON(const Type* t, void* ptr) {
  const char* start = p_;
  // Checks the syntax and finds the end in one go, so the hook gets exactly one well-formed value,
  // with no whitespace around it.
  if (!Skip(nullptr)) return false;
  if (Error err = t->ops().json_unmarshal(std::string_view(start, static_cast<size_t>(p_ - start)), ptr)) {
    Save(std::move(err));
  }
  return true;
}

// Dispatches on the destination's type first and on the first character second. The type's own
// JSON form comes before everything else, so its hook sees null as well.
bool Decoder::Value(const Type* t, void* ptr) {
  Ws();
  if (p_ >= e_) return Eof();
  const char c = *p_;
  if (t->HasOwnJSON()) return OwnJSON(t, ptr);
  switch (t->kind()) {
    case Kind::Pointer:
    case Kind::Optional: {
      if (c == 'n') {
        if (!Literal("null")) return false;
        t->ops().reset(ptr);
        return true;
      }
      if (!t->ops().alloc) return Mismatch(t);
      // A reference gets a fresh target (the old one may be shared); an
      // optional is filled in place.
      void* target = t->kind() == Kind::Optional ? t->ops().deref(ptr) : nullptr;
      if (!target) target = t->ops().alloc(ptr);
      // The target may itself be a reference or an optional, so this goes through the full
      // dispatch again.
      return Value(t->Elem(), target);
    }
    case Kind::Interface: return InterfaceInto(t, ptr);
    default: break;
  }
  switch (c) {
    case 'n':
      if (!Literal("null")) return false;
      // null empties lists and maps and leaves every other value as it is.
      if (t->kind() == Kind::List || t->kind() == Kind::Map) ValueRef(t, ptr).SetZero();
      return true;
    case '{':
      if (t->kind() == Kind::Struct) return Record(t, ptr);
      if (t->kind() == Kind::Map) return MapInto(t, ptr);
      return Mismatch(t);
    case '[':
      // Byte lists also arrive here, so they can be read from an array of numbers as well as from
      // base64.
      if (t->kind() == Kind::List || t->kind() == Kind::Array) return ListInto(t, ptr);
      return Mismatch(t);
    case '"': return StringInto(t, ptr);
    case 't':
    case 'f': {
      bool v = c == 't';
      if (!Literal(v ? "true" : "false")) return false;
      if (t->kind() == Kind::Bool) {
        ValueRef(t, ptr).SetBool(v);
      } else {
        SaveMismatch("bool", t);
      }
      return true;
    }
    default: return NumberInto(t, ptr);
  }
}

// ---- writing ----

class Encoder {
 public:
  std::string out;
  Error err;

  bool Value(const Type* t, const void* p);

 private:
  RAVO_JSON_COLD bool Unsupported(const Type* t) {
    err = Errorf("json: unsupported type: %s", t->String());
    return false;
  }
  RAVO_JSON_COLD bool TooDeep(const Type* t);
  [[gnu::noinline]] bool OwnJSON(const Type* t, const void* p);
  [[gnu::noinline]] bool Scalar(const Type* t, const void* p);
  [[gnu::noinline]] bool Special(const Type* t, const void* p);
  [[gnu::noinline]] bool Elements(const Type* t, const void* p);
  [[gnu::noinline]] bool Map(const Type* t, const void* p);
  [[gnu::noinline]] bool Record(const Type* t, const void* p);

  // Open objects, arrays and maps. References are counted separately, by the size of `refs_`.
  int depth_ = 0;
  // Holds only the current chain, because Value cuts it back on return. Two siblings that share a
  // target are therefore no cycle.
  std::vector<const void*> refs_;  // targets of the references being written
};

// Past the depth limit: a reference that is already being written means the
// value contains itself.
bool Encoder::TooDeep(const Type* t) {
  // Sorts a copy, which brings equal targets next to each other. Doing this only past the limit
  // keeps ordinary writing free of cycle checks.
  std::vector<const void*> seen(refs_);
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
    err = Errorf("json: unsupported value: encountered a cycle via %s", t->String());
  } else {
    err = Errorf("json: unsupported value: exceeded max depth of %d", kMaxDepth);
  }
  return false;
}

bool Encoder::OwnJSON(const Type* t, const void* p) {
  std::string text;
  if (Error e = t->ops().json_marshal(p, &text)) {
    err = Errorf("json: error calling MarshalJSON for type %s: %w", t->String(), e);
    return false;
  }
  // The hook's text must be one JSON value; it is written compacted.
  size_t mark = out.size();
  Decoder d(text);
  // Skip checks, compacts and escapes the text for HTML in one pass, straight into `out`.
  // TrailingCheck rejects a second value after the first.
  if (!d.Skip(&out) || !d.TrailingCheck()) {
    // Removes what was appended before the error was found.
    out.resize(mark);
    err = Errorf("json: error calling MarshalJSON for type %s: %w", t->String(), d.syntax_);
    return false;
  }
  return true;
}

// Booleans, numbers and strings.
bool Encoder::Scalar(const Type* t, const void* p) {
  ValueRef r(t, const_cast<void*>(p));
  const Kind k = t->kind();
  if (IsSignedIntKind(k)) {
    WriteInt(out, r.Int());
  } else if (IsUnsignedIntKind(k)) {
    WriteInt(out, r.Uint());
  } else if (k == Kind::Bool) {
    out += r.Bool() ? "true" : "false";
  } else if (k == Kind::String) {
    WriteString(out, r.Str());
  } else {
    // Only floats are left at this point, because Value filters out complex and invalid kinds.
    double v = r.Float();
    if (!std::isfinite(v)) {
      err = Errorf("json: unsupported value: %v", v);
      return false;
    }
    WriteFloat(out, v, k == Kind::Float32);
  }
  return true;
}

// Byte lists (base64), lists of booleans and interfaces other than Any.
bool Encoder::Special(const Type* t, const void* p) {
  if (t->kind() == Kind::Interface) {
    if (t == TypeOf<Error>()) {
      const Error& e = *static_cast<const Error*>(p);
      if (e) {
        WriteString(out, e.message());
      } else {
        out += "null";
      }
      return true;
    }
    if (ValueRef(t, const_cast<void*>(p)).IsNil()) {
      out += "null";
      return true;
    }
    return Unsupported(t);
  }
  if (IsBytes(t)) {
    size_t n = t->ops().len(p);
    // An empty list has no element 0 to take the address of; it is written as an empty string.
    WriteBase64(out, n ? static_cast<const unsigned char*>(t->ops().index(const_cast<void*>(p), 0)) : nullptr,
                n);
    return true;
  }
  if (t != TypeOf<std::vector<bool>>()) return Unsupported(t);
  out += '[';
  bool first = true;
  for (bool b : *static_cast<const std::vector<bool>*>(p)) {
    if (!first) out += ',';
    first = false;
    out += b ? "true" : "false";
  }
  out += ']';
  return true;
}

// Decides what omitempty leaves out. An optional that holds 0 is not empty, because only its
// presence counts, and a fixed array is empty only if its length is zero.
bool IsEmpty(const Type* t, const void* p) {
  ValueRef r(t, const_cast<void*>(p));
  Kind k = t->kind();
  if (IsSignedIntKind(k)) return r.Int() == 0;
  if (IsUnsignedIntKind(k)) return r.Uint() == 0;
  if (IsFloatKind(k)) return r.Float() == 0;
  switch (k) {
    case Kind::Bool: return !r.Bool();
    case Kind::String: return r.Str().empty();
    case Kind::List:
    case Kind::Array:
    case Kind::Map: return t->ops().len(p) == 0;
    case Kind::Pointer:
    case Kind::Optional: return r.IsNil();
    case Kind::Interface:
      if (t == TypeOf<Any>()) return !static_cast<const Any*>(p)->has_value();
      return r.IsNil();
    // Records end up here, so omitempty never drops one, even if all its fields are zero.
    default: return false;
  }
}

bool Encoder::Elements(const Type* t, const void* p) {
  const Type* et = t->Elem();
  void* (*index)(void*, size_t) = t->ops().index;
  size_t n = t->ops().len(p);
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    if (!Value(et, index(const_cast<void*>(p), i))) return false;
  }
  out += ']';
  return true;
}

bool Encoder::Map(const Type* t, const void* p) {
  const Type* kt = t->Key();
  Kind kk = kt->kind();
  // JSON keys are strings, so only key types with one plain text form are taken, the same ones
  // that MapInto reads.
  if (kk != Kind::String && !IsSignedIntKind(kk) && !IsUnsignedIntKind(kk)) return Unsupported(t);
  // String keys are referred to where they are; integer keys are written out.
  struct Entry {
    // Points into the map, which must not change while its entries are being written.
    const std::string* text;
    std::string digits;
    void* value;
    const std::string& key() const { return text ? *text : digits; }
  };
  struct Collect {
    std::vector<Entry> entries;
    const Type* kt;
  } c{{}, kt};
  c.entries.reserve(t->ops().len(p));
  // The callback captures nothing, so it can be passed as a plain function pointer; its state
  // travels through `ctx`.
  t->ops().map_for_each(p, &c, [](void* ctx, const void* k, void* v) {
    auto* c = static_cast<Collect*>(ctx);
    ValueRef key(c->kt, const_cast<void*>(k));
    Kind kk = c->kt->kind();
    Entry e{nullptr, {}, v};
    if (kk == Kind::String) {
      e.text = &key.Str();
    } else if (IsSignedIntKind(kk)) {
      WriteInt(e.digits, key.Int());
    } else {
      WriteInt(e.digits, key.Uint());
    }
    c->entries.push_back(std::move(e));
  });
  // Keys are compared as text, so the integer key 10 comes before 9. Sorting makes the output
  // independent of the map's own order, and the check first spares maps that are already in order.
  auto less = [](const Entry& a, const Entry& b) { return a.key() < b.key(); };
  if (!std::is_sorted(c.entries.begin(), c.entries.end(), less))
    std::sort(c.entries.begin(), c.entries.end(), less);
  const Type* vt = t->Elem();
  out += '{';
  for (size_t i = 0; i < c.entries.size(); ++i) {
    if (i) out += ',';
    WriteString(out, c.entries[i].key());
    out += ':';
    if (!Value(vt, c.entries[i].value)) return false;
  }
  out += '}';
  return true;
}

bool Encoder::Record(const Type* t, const void* p) {
  const Plan& plan = PlanOf(t);
  out += '{';
  // The loop index cannot tell where commas go, since omitted fields leave gaps.
  bool first = true;
  for (const PlanField& f : plan.fields) {
    void* fp = f.Get(const_cast<void*>(p));
    if (f.omitempty && IsEmpty(f.type, fp)) continue;
    if (!first) out += ',';
    first = false;
    out += f.key;
    if (!Value(f.type, fp)) return false;
  }
  out += '}';
  return true;
}

bool Encoder::Value(const Type* t, const void* p) {
  const size_t refs_mark = refs_.size();
  bool ok = true;
  // References, optionals and interfaces are followed in this loop rather
  // than by recursion.
  for (;;) {
    // Also ends the loop for an `Any` that hands over no type or no data.
    if (!t || !p) {
      out += "null";
      break;
    }
    // Tested before the kind, so a reference type with its own form is not followed.
    if (t->HasOwnJSON()) {
      ok = OwnJSON(t, p);
      break;
    }
    const Kind k = t->kind();
    // Relies on the order of the `Kind` values: everything up to String is a scalar or one of the
    // two unsupported cases.
    if (k <= Kind::String) {
      if (IsComplexKind(k) || k == Kind::Invalid) {
        ok = Unsupported(t);
      } else {
        ok = Scalar(t, p);
      }
      break;
    }
    if (k == Kind::Pointer || k == Kind::Optional) {
      void* target = t->ops().deref(const_cast<void*>(p));
      if (!target) {
        out += "null";
        break;
      }
      if (k == Kind::Pointer) {
        refs_.push_back(target);
        // A reference that leads back to itself would keep this loop running without any
        // recursion, so references need a limit apart from `depth_`.
        if (refs_.size() > static_cast<size_t>(kMaxDepth)) {
          ok = TooDeep(t);
          break;
        }
      }
      t = t->Elem();
      p = target;
      continue;
    }
    if (t == TypeOf<Any>()) {
      const Any& a = *static_cast<const Any*>(p);
      t = a.type();
      p = a.data();
      continue;
    }
    if (k == Kind::Interface || (k == Kind::List && (IsBytes(t) || !t->ops().index))) {
      ok = Special(t, p);
      break;
    }
    if (k != Kind::List && k != Kind::Array && k != Kind::Map && k != Kind::Struct) {
      ok = Unsupported(t);
      break;
    }
    if (++depth_ > kMaxDepth) {
      ok = TooDeep(t);
      break;
    }
    ok = k == Kind::Map ? Map(t, p) : k == Kind::Struct ? Record(t, p) : Elements(t, p);
    --depth_;
    break;
  }
  // Drops every target that this call pushed, on failure too.
  refs_.resize(refs_mark);
  return ok;
}

}  // namespace

Result<std::string> MarshalJSON(ValueRef v) {
  Encoder enc;
  enc.out.reserve(128);
  if (!enc.Value(v.type(), v.ptr())) return enc.err;
  // `enc.out` is a member, which a return statement would copy without the explicit move.
  return std::move(enc.out);
}

Result<std::string> MarshalJSON(const Any& v) { return MarshalJSON(v.View()); }

// On an error the destination may already be partly filled. After a type error the rest of the
// text has still been read and stored.
Error UnmarshalJSON(std::string_view text, ValueRef dst) {
  if (!dst.valid()) return Error::New("json: Unmarshal(nil)");
  Decoder d(text);
  // The type error is looked at only once the whole text has proved to be well formed.
  if (!d.Value(dst.type(), dst.ptr()) || !d.TrailingCheck()) return d.syntax_;
  return d.type_err_;
}

Result<Any> ParseJSON(std::string_view text) {
  Any out;
  Decoder d(text);
  if (!d.AnyValue(&out) || !d.TrailingCheck()) return d.syntax_;
  // A number beyond the range of a double is what leads here; its slot holds an empty `Any`, so
  // the result is not handed out.
  if (d.type_err_) return d.type_err_;
  return out;
}

// Builds no values, but the nesting limit applies here too.
bool ValidJSON(std::string_view text) {
  Decoder d(text);
  return d.Skip(nullptr) && d.TrailingCheck();
}

void AppendJSONString(std::string& out, std::string_view s) { WriteString(out, s); }

// Returns the offset just after the closing quote, and what follows is not looked at. The text
// must begin with the quote, as whitespace is not skipped. On an error `*out` stays unchanged.
Result<size_t> ReadJSONString(std::string_view text, std::string* out) {
  Decoder d(text);
  size_t end = 0;
  if (!d.StringLiteral(out, &end)) return d.syntax_;
  return end;
}

}  // namespace ravo
