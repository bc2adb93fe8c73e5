/*
 * Parses and renders a Jinja-style template language over the caller's data. Text is normalised,
 * split by the lexer into data and tag tokens, turned by the parser into a tree of statements and
 * expressions, and walked by the renderer, which appends to one output string. Values travel as
 * JValue, either made by the template or viewing the caller's variables, so those must outlive the
 * render. Value operations throw, and Parse and Execute turn the exceptions into error results.
 * Statements must be replaced before the first Parse, after which the environment refuses changes.
 */
#include "ravo/platform/utf8.h"
#include "ravo/platform/jinja.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "ravo/platform/format.h"

namespace ravo {
namespace jinja_internal {

// ---- Values ----
//
// A value during a render: a scalar, a list, tuple or dict made by the
// template, or a view of a container or record of the caller's data
// (`Native`), read through the type layer when used. Views point into the
// variables given to the render, which outlive it.

struct JValue;
using JList = std::vector<JValue>;
using JDict = std::vector<std::pair<JValue, JValue>>;  // in insertion order, keys unique

// The tag of a JValue. Native covers lists, maps and records of the caller's data alike, so code
// that wants "a list" or "a dict" asks IsSeq or IsMap instead of comparing with List or Dict.
enum class VT : uint8_t { Undefined, None, Bool, Int, Float, Str, List, Dict, Native };

// A tagged value whose used members depend on t. Copies are cheap for containers, because list and
// dict are shared and constant: an operation that changes a list builds a new one, which also
// means a value can never contain itself.
struct JValue {
  VT t = VT::Undefined;
  bool tuple = false;  // a List written as a tuple
  // Set by List and Dict to one more than the deepest member, so [1, [2]] has depth 2 and a scalar
  // 0. Views of the caller's data stay at 0 whatever they hold.
  uint16_t depth = 0;  // nesting of List and Dict values
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;  // Str; Undefined: why it is undefined
  std::shared_ptr<const JList> list;
  std::shared_ptr<const JDict> dict;
  ValueRef ref;  // Native
};

// ---- Parse tree ----

enum class EK : uint8_t {
  Const,
  Name,
  Attr,
  Item,
  Slice,
  Call,
  Filter,
  Test,
  Neg,
  Pos,
  Not,
  And,
  Or,
  Binary,
  Compare,
  Concat,
  Cond,
  List,
  Tuple,
  Dict,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One expression node; which members are used depends on the kind:
//   Attr: args[0] . name          Item: args[0] [ args[1] ]
//   Slice: args[0] [ args[1] : args[2] : args[3] ] (each of 1..3 may be null)
//   Call: args[0] ( args[1..], kwargs )   Filter/Test: args[0] | name(args[1..], kwargs)
//   Neg, Pos, Not: args[0]        And, Or, Binary (op in name): args[0], args[1]
//   Compare: args[0] ops[0] args[1] ops[1] args[2] ...   Concat: args
//   Cond: args[1] if args[0] else args[2] (may be null)  List, Tuple: args
//   Dict: key, value, key, value...
struct Expr {
  EK k;
  // The line reported when evaluating this node fails.
  int line = 0;
  // Height of the subtree, 1 for a leaf. The parser refuses trees above kMaxExprDepth, which
  // bounds the recursion of Eval and of the nested destructors.
  int depth = 1;
  JValue value;
  std::string name;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  // For Compare, one shorter than args: ops[i] stands between args[i] and args[i + 1].
  std::vector<std::string> ops;
  // For Test: true for "is not", in which case the result is inverted.
  bool negated = false;
};

enum class SK : uint8_t { Output, Print, If, For, Set, SetBlock, Custom, Include, Extends, Import, From };

struct Stmt;
struct Branch;

// One statement, with its nested bodies owned by value. The unique_ptr members make it move-only,
// so a tree is built by moving statements into their parent.
struct Stmt {
  // Defined below Branch, because building or destroying the branches vector needs the complete
  // type, and Branch in turn contains statements.
  explicit Stmt(SK kind);

  SK k;
  int line = 0;
  std::string text;                  // Output
  ExprPtr expr;                      // Print, Set, For (what to iterate), Include..From (template name)
  std::vector<Branch> branches;      // If
  std::vector<Stmt> body, elseBody;  // For, SetBlock; If and For: the else part
  std::vector<std::string> targets;  // For, Set, SetBlock
  bool tupleTarget = false;          // targets written as a tuple ("a, b" or "a,")
  ExprPtr filter;                    // For: "if" condition
  bool ignoreMissing = false;        // Include
  JinjaStatementRender render;       // Custom
};

struct Branch {
  ExprPtr test;
  std::vector<Stmt> body;
};

inline Stmt::Stmt(SK kind) : k(kind) {}

// A finished template. Rendering reads it through a const reference and keeps its own state in the
// renderer, so a render leaves the tree as it was.
struct Tree {
  std::string name;
  std::vector<Stmt> body;
};

enum class Builtin : uint8_t { Custom, If, For, Set, Include, Extends, Import, From };

// What a tag name stands for. custom is called only when builtin is Custom, and ReplaceStatement
// refuses an empty parser, so an entry in that state can be called.
struct StatementEntry {
  Builtin builtin = Builtin::Custom;
  JinjaStatementParser custom;
};

struct Statements {
  // Known tag names. The transparent comparator lets a string_view be looked up without building a
  // string first. Closing words such as "endif" are absent: ParseBody recognises them by the list
  // its caller passes.
  std::map<std::string, StatementEntry, std::less<>> table;
};

}  // namespace jinja_internal

namespace {

using namespace jinja_internal;

// Nested statements such as an "if" inside a "for". Both parser and renderer recurse once or more
// per level.
constexpr int kMaxBlockDepth = 100;
// Recursion of the expression parser: brackets, but also chains of "not" and of unary signs, which
// nest without any bracket.
constexpr int kMaxBracketDepth = 50;
// Height of a finished expression tree. It differs from the bracket limit in that loops in the
// parser also build deep trees, for example from a long sum.
constexpr int kMaxExprDepth = 100;
// A template can wrap a value once per loop iteration, as in x = [x], so nesting is bounded where
// values are built and not only where they are written.
constexpr int kMaxValueDepth = 100;
// The largest number of items one range() call may produce.
constexpr int64_t kMaxRange = 100000;
constexpr int64_t kMaxRepeat = 1000000;  // characters or items made by one "*"
// Work and size bounds of one render, so that hostile text cannot run for ever
// or exhaust memory: every statement and every loop iteration is a step; no
// text value, printed value or output grows past kMaxText, no list past
// kMaxItems.
constexpr int64_t kMaxSteps = 1000000;
constexpr size_t kMaxText = size_t(16) << 20;
constexpr size_t kMaxItems = 1000000;

// A finished error (parse errors, and errors of replacement statements,
// which are passed on unchanged).
struct Failure {
  Error err;
};
// An error of a value operation; the renderer adds the template and line.
struct ValueError {
  std::string msg;
};
// Raises a ValueError; Execute later prefixes it with the template name and the line being
// rendered.
[[noreturn]] void Throw(std::string msg) { throw ValueError{std::move(msg)}; }
void CheckTextSize(size_t n) {
  if (n > kMaxText) Throw(Sprintf("text too large: more than %d bytes", kMaxText));
}

// ---- Text helpers ----

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Returns a view into the text it was given, so the text must live as long as the result is used.
// RStrip and StripChars share this.
std::string_view LStrip(std::string_view s) {
  while (!s.empty() && IsWS(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view RStrip(std::string_view s) {
  while (!s.empty() && IsWS(s.back())) s.remove_suffix(1);
  return s;
}
// chars is a set and not a prefix: with "ab" the text "abbaXa" becomes "X" when both sides are
// stripped. A multi-byte character in the set is matched byte by byte.
std::string_view StripChars(std::string_view s, std::string_view chars, bool left, bool right) {
  if (left) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  }
  if (right) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  }
  return s;
}
std::string Upper(std::string s) {
  // The cast to unsigned char is needed because the C classification functions have undefined
  // behaviour for negative values, which bytes above 0x7F are where char is signed. The other
  // helpers here cast for the same reason.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool IsNameStart(char c) { return c == '_' || std::isalpha(static_cast<unsigned char>(c)); }
bool IsNameChar(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); }

// The characters (UTF-8 sequences) of s.
std::vector<std::string_view> Chars(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    // Bytes of the form 10xxxxxx continue a character, so they are joined to the byte before them:
    // the two bytes of an accented letter come out as one piece. The pieces are views into s.
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that start a character by skipping continuation bytes, so a text of one plain
  // letter and one two-byte letter has length 2, not 3.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}


// ---- Value construction ----

JValue Undefined(std::string why) {
  JValue v;
  v.s = std::move(why);
  return v;
}
JValue None() {
  JValue v;
  v.t = VT::None;
  return v;
}
JValue Bool(bool b) {
  JValue v;
  v.t = VT::Bool;
  v.b = b;
  return v;
}
JValue Int(int64_t i) {
  JValue v;
  v.t = VT::Int;
  v.i = i;
  return v;
}
JValue Float(double f) {
  JValue v;
  v.t = VT::Float;
  v.f = f;
  return v;
}
JValue Str(std::string s) {
  // Text values made by operations pass through here, so the size limit holds for them without a
  // check at each place.
  CheckTextSize(s.size());
  JValue v;
  v.t = VT::Str;
  v.s = std::move(s);
  return v;
}
JValue List(JList items, bool tuple = false) {
  if (items.size() > kMaxItems) Throw(Sprintf("list too long: more than %d items", kMaxItems));
  uint16_t d = 0;
  // Only direct members need looking at, as their own depth already covers what lies below them.
  for (const auto& x : items) d = std::max(d, x.depth);
  // A list around a member of depth 99 gets depth 100 and is still allowed; one level more throws.
  if (d + 1 > kMaxValueDepth) Throw("value nested too deeply");
  JValue v;
  v.t = VT::List;
  v.tuple = tuple;
  v.depth = static_cast<uint16_t>(d + 1);
  v.list = std::make_shared<const JList>(std::move(items));
  return v;
}
// Takes the entries as they are: callers must have removed duplicate keys, because later lookups
// return the first match.
JValue Dict(JDict items) {
  uint16_t d = 0;
  for (const auto& [k, x] : items) d = std::max({d, k.depth, x.depth});
  if (d + 1 > kMaxValueDepth) Throw("value nested too deeply");
  JValue v;
  v.t = VT::Dict;
  v.depth = static_cast<uint16_t>(d + 1);
  v.dict = std::make_shared<const JDict>(std::move(items));
  return v;
}
// Keeps a view, not a copy. The viewed data must stay alive and in place for as long as the value
// is used.
JValue Native(ValueRef r) {
  JValue v;
  v.t = VT::Native;
  v.ref = r;
  return v;
}

// A value of the caller's data: scalars become template values, containers
// and records stay views. References, optionals and `Any` are followed.
JValue FromRef(ValueRef r) {
  // Bounded because the caller's data may lead back to itself, for instance through an Any holding
  // a pointer to that same Any. After 64 steps the value counts as None.
  for (int hops = 0; hops < 64; ++hops) {
    if (!r.valid()) return None();
    const Kind k = r.kind();
    if (k == Kind::Pointer || k == Kind::Optional) {
      if (r.IsNil()) return None();
      r = r.Elem();
      continue;
    }
    if (k == Kind::Interface) {
      if (r.type() == TypeOf<Any>()) {
        const Any& a = *static_cast<const Any*>(r.ptr());
        if (!a.has_value()) return None();
        r = a.View();
        continue;
      }
      // An error in the variables appears as its message text, and an empty error as None, so a
      // template can test it with a plain "if".
      if (r.type() == TypeOf<Error>()) {
        const Error& e = *static_cast<const Error*>(r.ptr());
        return e ? Str(e.message()) : None();
      }
      return Native(r);
    }
    if (k == Kind::Bool) return Bool(r.Bool());
    if (IsSignedIntKind(k)) return Int(r.Int());
    if (IsUnsignedIntKind(k)) {
      uint64_t u = r.Uint();
      // Unsigned values above the int64 range have no exact form here and become floats:
      // 18446744073709551615 turns into about 1.8446744073709552e19.
      return u <= static_cast<uint64_t>(INT64_MAX) ? Int(static_cast<int64_t>(u))
                                                   : Float(static_cast<double>(u));
    }
    if (IsFloatKind(k)) return Float(r.Float());
    if (k == Kind::String) return Str(r.Str());
    return Native(r);
  }
  return None();
}

// Texts are not sequences here although they can be indexed, sliced and iterated; callers that
// accept them test for Str separately.
bool IsSeq(const JValue& v) {
  return v.t == VT::List ||
         (v.t == VT::Native && (v.ref.kind() == Kind::List || v.ref.kind() == Kind::Array));
}
bool IsMap(const JValue& v) { return v.t == VT::Dict || (v.t == VT::Native && v.ref.kind() == Kind::Map); }
// Booleans take part in arithmetic and comparison as numbers, so true + 1 is 2 and true == 1
// holds.
bool IsNum(const JValue& v) { return v.t == VT::Bool || v.t == VT::Int || v.t == VT::Float; }
// Booleans count as 0 and 1; floats are truncated, and those out of range give 0.
int64_t AsInt(const JValue& v) {
  if (v.t == VT::Bool) return v.b ? 1 : 0;
  if (v.t == VT::Int) return v.i;
  // 9.2e18 lies just under 2^63, so the cast stays within range. A NaN fails the comparison as
  // well and gives 0.
  return std::fabs(v.f) < 9.2e18 ? static_cast<int64_t>(v.f) : 0;
}
// Integers beyond 2^53 may lose their last digits here, which is why callers keep integer pairs
// out of this path.
double AsFloat(const JValue& v) { return v.t == VT::Float ? v.f : static_cast<double>(AsInt(v)); }

std::string TypeName(const JValue& v) {
  switch (v.t) {
    case VT::Undefined: return "Undefined";
    case VT::None: return "NoneType";
    case VT::Bool: return "bool";
    case VT::Int: return "int";
    case VT::Float: return "float";
    case VT::Str: return "str";
    case VT::List: return v.tuple ? "tuple" : "list";
    case VT::Dict: return "dict";
    case VT::Native: break;
  }
  // Only views are left at this point; the caller's lists and maps go by the same names as the
  // template's own, and records by their declared type.
  if (IsSeq(v)) return "list";
  if (IsMap(v)) return "dict";
  return v.ref.type()->String();
}
std::string ObjectName(const JValue& v) { return v.t == VT::None ? "None" : TypeName(v) + " object"; }

// Orders map keys of the caller's data.
bool KeyLess(const ValueRef& a, const ValueRef& b) {
  // Assumes both keys are of one kind, as keys of one map are. Kinds without a case compare as
  // equal, and the stable sort then keeps the order in which the map yielded them.
  Kind k = a.kind();
  if (k == Kind::String) return a.Str() < b.Str();
  if (IsSignedIntKind(k)) return a.Int() < b.Int();
  if (IsUnsignedIntKind(k)) return a.Uint() < b.Uint();
  if (IsFloatKind(k)) return a.Float() < b.Float();
  if (k == Kind::Bool) return !a.Bool() && b.Bool();
  return false;
}

// Sorting by key gives the same text on each render, whatever order the map iterates in.
std::vector<std::pair<ValueRef, ValueRef>> NativeEntries(const ValueRef& m) {
  std::vector<std::pair<ValueRef, ValueRef>> entries;
  m.MapRange([&](ValueRef k, ValueRef v) { entries.emplace_back(k, v); });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
  return entries;
}

// Elements of a sequence value.
JList SeqItems(const JValue& v) {
  if (v.t == VT::List) return *v.list;
  JList out;
  for (size_t i = 0, n = v.ref.Len(); i < n; ++i) out.push_back(FromRef(v.ref.Index(i)));
  return out;
}
// Entries of a mapping value.
JDict MapItems(const JValue& v) {
  if (v.t == VT::Dict) return *v.dict;
  JDict out;
  // The entries come out sorted by key for a caller's map, whereas a dict written in the template
  // keeps its insertion order.
  for (const auto& [k, x] : NativeEntries(v.ref)) out.emplace_back(FromRef(k), FromRef(x));
  return out;
}

// Must be called only for values that pass IsSeq, and MapLen only for those that pass IsMap;
// otherwise the view is asked for a length it may not have.
size_t SeqLen(const JValue& v) { return v.t == VT::List ? v.list->size() : v.ref.Len(); }
size_t MapLen(const JValue& v) { return v.t == VT::Dict ? v.dict->size() : v.ref.MapLen(); }

bool Truthy(const JValue& v) {
  switch (v.t) {
    case VT::Undefined:
    case VT::None: return false;
    case VT::Bool: return v.b;
    case VT::Int: return v.i != 0;
    case VT::Float: return v.f != 0;
    case VT::Str: return !v.s.empty();
    case VT::List: return !v.list->empty();
    case VT::Dict: return !v.dict->empty();
    case VT::Native: break;
  }
  if (IsSeq(v)) return SeqLen(v) > 0;
  if (IsMap(v)) return MapLen(v) > 0;
  // A record of the caller's data counts as true, whatever its fields hold.
  return true;
}

// ---- Printing ----

// The shortest text that reads back as d, in the way Python writes floats.
std::string FloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  const size_t e = body.find('e');
  const int exp = std::atoi(body.c_str() + e + 1);
  std::string digits;
  for (char c : body.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Very small and very large values keep the exponent form: 1e16 prints as "1e+16" and 0.00001 as
  // "1e-05", with at least two exponent digits.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // For 0.00012 the digits are 12 and the exponent is -4, so three zeros follow the point:
  // "0.00012".
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t intlen = static_cast<size_t>(exp) + 1;
  // Whole values get their missing zeros and a ".0" to stay recognisable as floats: 100.0 has the
  // single digit 1 and an integer part of three, so two zeros are added.
  if (digits.size() <= intlen) return out + digits + std::string(intlen - digits.size(), '0') + ".0";
  return out + digits.substr(0, intlen) + "." + digits.substr(intlen);
}

// Writes a text as it appears inside a printed list or dict. Single quotes are the default; a text
// with a single quote and no double quote is put in double quotes, so it needs no escape.
std::string Quote(std::string_view s) {
  const char q = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == q) {
          out += '\\';
          out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
          out += b;
        } else {
          out += c;
        }
    }
  }
  return out + q;
}

std::string Repr(const JValue& v, int depth);

std::string ReprList(const JList& items, bool tuple, int depth) {
  std::string out = tuple ? "(" : "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += Repr(items[i], depth + 1);
    // Checked as the text grows, not at the end: a list that holds the same shared list twice
    // doubles its printed size with every level, while it takes up hardly any memory itself.
    CheckTextSize(out.size());
  }
  // The comma keeps a tuple of one item apart from an expression in parentheses: (1,).
  if (tuple && items.size() == 1) out += ",";
  return out + (tuple ? ")" : "]");
}

std::string Repr(const JValue& v, int depth) {
  // Template values cannot reach this depth, but views of the caller's data carry no depth and
  // could refer back to themselves.
  if (depth > kMaxValueDepth) return "...";
  switch (v.t) {
    case VT::Undefined: return "";
    case VT::None: return "None";
    case VT::Bool: return v.b ? "True" : "False";
    case VT::Int: return std::to_string(v.i);
    case VT::Float: return FloatText(v.f);
    // Texts are quoted here but not in ToStr, so {{ "a" }} prints a while {{ ["a"] }} prints
    // ['a'].
    case VT::Str: return Quote(v.s);
    case VT::List: return ReprList(*v.list, v.tuple, depth);
    case VT::Dict:
    case VT::Native: break;
  }
  if (IsSeq(v)) return ReprList(SeqItems(v), false, depth);
  if (IsMap(v)) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : MapItems(v)) {
      if (!first) out += ", ";
      first = false;
      out += Repr(k, depth + 1) + ": " + Repr(x, depth + 1);
      CheckTextSize(out.size());
    }
    return out + "}";
  }
  // A record of the caller's data is printed by the type layer.
  return FormatValue(v.ref.type(), v.ref.ptr());
}

// What {{ v }} prints.
std::string ToStr(const JValue& v) {
  if (v.t == VT::Undefined) return "";
  if (v.t == VT::Str) return v.s;
  return Repr(v, 0);
}

// ---- Value operations ----

bool Equal(const JValue& a, const JValue& b, int depth = 0) {
  if (depth > kMaxValueDepth) return false;
  if (IsNum(a) && IsNum(b)) {
    // Integers are compared as integers, since two different large ones can become the same
    // double.
    if (a.t != VT::Float && b.t != VT::Float) return AsInt(a) == AsInt(b);
    return AsFloat(a) == AsFloat(b);
  }
  // After the numbers, each test settles one kind completely: an undefined value equals only
  // another undefined one, None only None, and a text only the same text.
  if (a.t == VT::Undefined || b.t == VT::Undefined) return a.t == b.t;
  if (a.t == VT::None || b.t == VT::None) return a.t == b.t;
  if (a.t == VT::Str || b.t == VT::Str) return a.t == b.t && a.s == b.s;
  // Lists are compared item by item whatever their origin, so a list written in the template can
  // equal one from the caller's data.
  if (IsSeq(a) && IsSeq(b)) {
    if (SeqLen(a) != SeqLen(b)) return false;
    JList x = SeqItems(a), y = SeqItems(b);
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Equal(x[i], y[i], depth + 1)) return false;
    }
    return true;
  }
  if (IsMap(a) && IsMap(b)) {
    // With equal sizes and unique keys it is enough to find each entry of one side in the other;
    // the order of the entries does not matter.
    if (MapLen(a) != MapLen(b)) return false;
    JDict x = MapItems(a), y = MapItems(b);
    for (const auto& entry : x) {
      auto it = std::find_if(y.begin(), y.end(),
                             [&](const auto& e) { return Equal(e.first, entry.first, depth + 1); });
      if (it == y.end() || !Equal(it->second, entry.second, depth + 1)) return false;
    }
    return true;
  }
  if (a.t == VT::Native && b.t == VT::Native) {
    // Records are equal only if they have the same type and that type says so.
    return a.ref.type() == b.ref.type() && a.ref.type()->Equal(a.ref.ptr(), b.ref.ptr());
  }
  return false;
}

// Names the operator as written in the template, which is why Order is given op although the
// result does not depend on it.
[[noreturn]] void NotOrderable(const std::string& op, const JValue& a, const JValue& b) {
  Throw(Sprintf("'%s' not supported between instances of '%s' and '%s'", op, TypeName(a), TypeName(b)));
}

// -1, 0 or 1; fails for values that have no order.
int Order(const std::string& op, const JValue& a, const JValue& b, int depth = 0) {
  // An undefined operand raises its own reason, which tells more than a complaint about the type
  // would.
  if (a.t == VT::Undefined) Throw(a.s);
  if (b.t == VT::Undefined) Throw(b.s);
  if (depth > kMaxValueDepth) NotOrderable(op, a, b);
  if (IsNum(a) && IsNum(b)) {
    if (a.t != VT::Float && b.t != VT::Float) {
      int64_t x = AsInt(a), y = AsInt(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = AsFloat(a), y = AsFloat(b);
    // Compare tests for this 2 before it looks at the sign. It also passes up unchanged from items
    // of nested lists.
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every comparison is false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.t == VT::Str && b.t == VT::Str) return a.s < b.s ? -1 : a.s > b.s ? 1 : 0;
  if (IsSeq(a) && IsSeq(b)) {
    JList x = SeqItems(a), y = SeqItems(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first differing pair decides: [1, 2] is below [1, 3] because of 2 and 3. If one list
      // is the beginning of the other, the shorter one is smaller.
      if (!Equal(x[i], y[i], depth + 1)) return Order(op, x[i], y[i], depth + 1);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  NotOrderable(op, a, b);
}

// The one definition of "going through" a value, shared by loops, unpacking, join, first, last and
// list. Mappings give their keys, texts their characters, and an undefined value gives nothing, so
// looping over a missing variable runs the else part.
JList Iterate(const JValue& v) {
  switch (v.t) {
    case VT::Undefined: return {};
    case VT::List: return *v.list;
    case VT::Dict: {
      JList keys;
      for (const auto& e : *v.dict) keys.push_back(e.first);
      return keys;
    }
    case VT::Str: {
      JList out;
      for (auto c : Chars(v.s)) out.push_back(Str(std::string(c)));
      return out;
    }
    default: break;
  }
  if (IsSeq(v)) return SeqItems(v);
  if (IsMap(v)) {
    JList keys;
    for (const auto& e : NativeEntries(v.ref)) keys.push_back(FromRef(e.first));
    return keys;
  }
  Throw("'" + TypeName(v) + "' object is not iterable");
}

int64_t Length(const JValue& v) {
  if (v.t == VT::Undefined) return 0;
  // Counted in characters, so the result agrees with indexing and slicing, which also work on
  // characters.
  if (v.t == VT::Str) return static_cast<int64_t>(CharCount(v.s));
  if (IsSeq(v)) return static_cast<int64_t>(SeqLen(v));
  if (IsMap(v)) return static_cast<int64_t>(MapLen(v));
  Throw("object of type '" + TypeName(v) + "' has no len()");
}

bool Contains(const JValue& container, const JValue& item) {
  if (container.t == VT::Undefined) return false;
  if (container.t == VT::Str) {
    // For texts "in" searches a substring, so the other operand has to be a text too; a number is
    // not converted.
    if (item.t != VT::Str) Throw("'in <string>' requires string as left operand, not " + TypeName(item));
    return container.s.find(item.s) != std::string::npos;
  }
  if (IsSeq(container)) {
    for (const auto& x : SeqItems(container)) {
      if (Equal(x, item)) return true;
    }
    return false;
  }
  if (IsMap(container)) {
    // Only keys are looked at, never values.
    for (const auto& [k, x] : MapItems(container)) {
      if (Equal(k, item)) return true;
    }
    return false;
  }
  Throw("argument of type '" + TypeName(container) + "' is not iterable");
}

// A record field by json name or declared name, searching embedded records.
ValueRef FieldOf(ValueRef rec, std::string_view name) {
  const auto& fields = rec.type()->Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].exported) continue;
    // tag must stay in a variable, as json is a view into it. The name ends at the first comma:
    // for "id,omitempty" it is "id"; without a comma the whole tag is used.
    std::string tag = fields[i].Tag("json").value_or("");
    std::string_view json = std::string_view(tag).substr(0, tag.find(','));
    if ((!json.empty() && json == name) || fields[i].name == name) return rec.Field(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].embedded) continue;
    ValueRef inner = rec.Field(i);
    if (inner.kind() != Kind::Struct) continue;
    if (ValueRef f = FieldOf(inner, name); f.valid()) return f;
  }
  return {};
}

// Builds an undefined value, not an error: {{ user.nick }} prints nothing if the field is missing,
// and only {{ user.nick.x }} fails, with the text made here.
JValue Missing(const JValue& obj, const JValue& key) {
  if (key.t == VT::Str) return Undefined(Sprintf("'%s' has no attribute '%s'", ObjectName(obj), key.s));
  return Undefined(Sprintf("'%s' has no element %s", ObjectName(obj), Repr(key, 0)));
}

// obj[key] and obj.key; a missing entry is undefined.
JValue GetItem(const JValue& obj, const JValue& key) {
  if (obj.t == VT::Undefined) Throw(obj.s);
  // Booleans index as 0 and 1. Floats do not, so x[1.0] on a list is a missing element.
  const bool int_key = key.t == VT::Int || key.t == VT::Bool;
  if (obj.t == VT::Dict) {
    for (const auto& [k, x] : *obj.dict) {
      if (Equal(k, key)) return x;
    }
    return Missing(obj, key);
  }
  if ((IsSeq(obj) || obj.t == VT::Str) && int_key) {
    int64_t i = AsInt(key);
    if (obj.t == VT::Str) {
      auto chars = Chars(obj.s);
      const auto n = static_cast<int64_t>(chars.size());
      // Negative positions count from the end: with three characters, -1 becomes 2. What is still
      // negative after that, or at n or beyond, is missing.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Missing(obj, key);
      return Str(std::string(chars[static_cast<size_t>(i)]));
    }
    const auto n = static_cast<int64_t>(SeqLen(obj));
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Missing(obj, key);
    // A copy of the element; for nested containers this copies a shared pointer and not the items.
    if (obj.t == VT::List) return (*obj.list)[static_cast<size_t>(i)];
    return FromRef(obj.ref.Index(static_cast<size_t>(i)));
  }
  if (obj.t == VT::Native) {
    const ValueRef& r = obj.ref;
    if (r.kind() == Kind::Map) {
      const Type* kt = r.type()->Key();
      // The lookup needs a key of the map's own key type, so one is created and filled from the
      // template's key. A key that cannot be represented, such as 300 for an 8-bit unsigned type,
      // cannot be in the map and counts as missing.
      Any k = Any::Zero(kt);
      ValueRef kr = k.Edit();
      if (kt->kind() == Kind::String && key.t == VT::Str) {
        kr.SetString(key.s);
      } else if (IsSignedIntKind(kt->kind()) && int_key && !kr.OverflowInt(AsInt(key))) {
        kr.SetInt(AsInt(key));
      } else if (IsUnsignedIntKind(kt->kind()) && int_key && AsInt(key) >= 0 &&
                 !kr.OverflowUint(static_cast<uint64_t>(AsInt(key)))) {
        kr.SetUint(static_cast<uint64_t>(AsInt(key)));
      } else {
        return Missing(obj, key);
      }
      ValueRef x = r.MapIndex(k);
      return x.valid() ? FromRef(x) : Missing(obj, key);
    }
    // Records are read by name only; a numeric key falls through to a missing element.
    if (r.kind() == Kind::Struct && key.t == VT::Str) {
      ValueRef f = FieldOf(r, key.s);
      return f.valid() ? FromRef(f) : Missing(obj, key);
    }
  }
  return Missing(obj, key);
}

JValue SliceOf(const JValue& obj, const JValue* start, const JValue* stop, const JValue* step) {
  if (obj.t == VT::Undefined) Throw(obj.s);
  // An omitted bound, None and an undefined value all mean "use the default"; a float or a text is
  // an error even if it looks like a whole number.
  auto bound = [](const JValue* v) -> std::optional<int64_t> {
    if (!v || v->t == VT::None || v->t == VT::Undefined) return std::nullopt;
    if (v->t != VT::Int && v->t != VT::Bool) Throw("slice indices must be integers or None");
    return AsInt(*v);
  };
  const int64_t st = bound(step).value_or(1);
  if (st == 0) Throw("slice step cannot be zero");
  std::vector<std::string_view> chars;
  JList items;
  int64_t n;
  if (obj.t == VT::Str) {
    chars = Chars(obj.s);
    n = static_cast<int64_t>(chars.size());
  } else if (IsSeq(obj)) {
    items = SeqItems(obj);
    n = static_cast<int64_t>(items.size());
  } else {
    Throw("'" + TypeName(obj) + "' object is not subscriptable");
  }
  // Turns a written bound into a position. With n = 5, -3 becomes 2, and -9 is clamped to 0, or to
  // -1 when stepping backwards. Bounds past the end are clamped too, so slicing never fails for
  // being out of range.
  auto adjust = [&](std::optional<int64_t> x, int64_t dflt) {
    if (!x) return dflt;
    int64_t v = *x;
    if (v < 0) return std::max(v + n, st < 0 ? int64_t(-1) : int64_t(0));
    return std::min(v, st < 0 ? n - 1 : n);
  };
  const int64_t from = adjust(bound(start), st < 0 ? n - 1 : 0);
  // Stepping backwards, the default end is -1, one before the first item. It bypasses the handling
  // of negative bounds; a written -1 would mean the last item. So [::-1] on five items runs from 4
  // down to 0.
  const int64_t to = adjust(bound(stop), st < 0 ? -1 : n);
  std::string s;
  JList out;
  for (int64_t i = from; st > 0 ? i < to : i > to; i += st) {
    if (obj.t == VT::Str) {
      s += chars[static_cast<size_t>(i)];
    } else {
      out.push_back(items[static_cast<size_t>(i)]);
    }
  }
  if (obj.t == VT::Str) return Str(std::move(s));
  // A slice of a tuple is a tuple again.
  return List(std::move(out), obj.tuple);
}

[[noreturn]] void Unsupported(const std::string& op, const JValue& a, const JValue& b) {
  Throw(Sprintf("unsupported operand type(s) for %s: '%s' and '%s'", op, TypeName(a), TypeName(b)));
}

// Concatenation and repetition are dealt with first, and whatever is left must be two numbers.
// Integer results that overflow are computed again in floating point instead of wrapping round.
JValue Arith(const std::string& op, const JValue& a, const JValue& b) {
  if (a.t == VT::Undefined) Throw(a.s);
  if (b.t == VT::Undefined) Throw(b.s);
  if (op == "+") {
    if (a.t == VT::Str && b.t == VT::Str) {
      // Checked before joining, so an oversized text is never allocated.
      CheckTextSize(a.s.size() + b.s.size());
      return Str(a.s + b.s);
    }
    if (IsSeq(a) && IsSeq(b) && !IsNum(a)) {
      JList x = SeqItems(a), y = SeqItems(b);
      if (x.size() + y.size() > kMaxItems) Throw(Sprintf("list too long: more than %d items", kMaxItems));
      x.insert(x.end(), y.begin(), y.end());
      return List(std::move(x), a.tuple && b.tuple);
    }
  }
  // True when exactly one side is a text or list. Two of them fall through to the type error
  // below, and two numbers to the multiplication.
  if (op == "*" && ((a.t == VT::Str || IsSeq(a)) != (b.t == VT::Str || IsSeq(b)))) {
    // Repetition: a text or list times an integer.
    const JValue& what = a.t == VT::Str || IsSeq(a) ? a : b;
    const JValue& times = &what == &a ? b : a;
    if (times.t != VT::Int && times.t != VT::Bool) Unsupported(op, a, b);
    // A negative count gives an empty result, like zero.
    const int64_t n = std::max<int64_t>(AsInt(times), 0);
    // Computed as a double, since the product of a length and a large count could overflow an
    // integer. "ab" * 500000 is exactly at the limit and passes; one more is refused. Texts are
    // measured in bytes.
    const double size =
        static_cast<double>(what.t == VT::Str ? what.s.size() : SeqLen(what)) * static_cast<double>(n);
    if (size > static_cast<double>(kMaxRepeat))
      Throw(Sprintf("repetition too big: more than %d items", kMaxRepeat));
    if (what.t == VT::Str) {
      std::string out;
      for (int64_t k = 0; k < n; ++k) out += what.s;
      return Str(std::move(out));
    }
    JList items = SeqItems(what), out;
    for (int64_t k = 0; k < n; ++k) out.insert(out.end(), items.begin(), items.end());
    return List(std::move(out), what.tuple);
  }
  if (!IsNum(a) || !IsNum(b)) Unsupported(op, a, b);
  // Booleans count as integers here. If either side is a float, the whole operation is done in
  // floating point.
  const bool ints = a.t != VT::Float && b.t != VT::Float;
  const int64_t x = ints ? AsInt(a) : 0, y = ints ? AsInt(b) : 0;
  const double fx = AsFloat(a), fy = AsFloat(b);
  int64_t r;
  if (op == "+") {
    // The builtin reports overflow instead of wrapping, so 9223372036854775807 + 1 continues as a
    // float of about 9.22e18.
    if (ints && !__builtin_add_overflow(x, y, &r)) return Int(r);
    return Float(fx + fy);
  }
  if (op == "-") {
    if (ints && !__builtin_sub_overflow(x, y, &r)) return Int(r);
    return Float(fx - fy);
  }
  if (op == "*") {
    if (ints && !__builtin_mul_overflow(x, y, &r)) return Int(r);
    return Float(fx * fy);
  }
  if (op == "/") {
    if (fy == 0) Throw("division by zero");
    // Division gives a float even for two integers: 4 / 2 is 2.0.
    return Float(fx / fy);
  }
  if (op == "//" || op == "%") {
    if (ints) {
      if (y == 0) Throw("integer division or modulo by zero");
      // The one integer division that overflows, which would be undefined behaviour and can stop
      // the process. The true quotient 2^63 only fits a float.
      if (x == INT64_MIN && y == -1) return op == "%" ? Int(0) : Float(-static_cast<double>(x));
      int64_t q = x / y, m = x % y;
      // C++ rounds the quotient towards zero, the template language downwards. For -7 and 2, C++
      // gives -3 and -1; the correction makes them -4 and 1, and the remainder takes the sign of
      // the divisor.
      if (m != 0 && ((m < 0) != (y < 0))) {
        --q;
        m += y;
      }
      return Int(op == "//" ? q : m);
    }
    if (fy == 0) Throw(op == "//" ? "float floor division by zero" : "float modulo");
    // The same rule for floats: -7.5 by 2 gives floor(-3.75) = -4, and the remainder is -7.5 + 8 =
    // 0.5.
    double q = std::floor(fx / fy);
    return Float(op == "//" ? q : fx - q * fy);
  }
  // "**"
  if (ints && y >= 0) {
    // Square and multiply; an overflow falls back to floating point.
    int64_t acc = 1, base = x;
    bool overflow = false;
    // For 2 ** 10 the base goes 2, 4, 16, 256 while e goes 10, 5, 2, 1; the odd steps multiply 4
    // and then 256 into acc, which gives 1024.
    for (int64_t e = y; e > 0 && !overflow;) {
      if ((e & 1) && __builtin_mul_overflow(acc, base, &acc)) overflow = true;
      e >>= 1;
      // The square is skipped after the last bit because nobody uses it: for 2 ** 32 it would be
      // 2^64 and would report an overflow although the result fits.
      if (e > 0 && __builtin_mul_overflow(base, base, &base)) overflow = true;
    }
    if (!overflow) return Int(acc);
  }
  // Also reached by negative exponents, so 2 ** -1 is 0.5.
  return Float(std::pow(fx, fy));
}

// ---- Filters, tests and methods ----

struct Args {
  // Evaluated arguments of a filter, test or method. Positional ones come first; the parser has
  // already refused a positional argument after a named one.
  std::vector<JValue> pos;
  std::vector<std::pair<std::string, JValue>> kw;

  // The argument at `index` or named `name`, or null when not given.
  const JValue* Get(size_t index, std::string_view name) const {
    // A positional argument wins over a named one for the same parameter. The pointer refers into
    // this object and must not outlive it. Names that no filter asks for are ignored.
    if (index < pos.size()) return &pos[index];
    for (const auto& [k, v] : kw) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  const JValue& Need(size_t index, std::string_view name, std::string_view fn) const {
    if (const JValue* v = Get(index, name)) return *v;
    Throw(Sprintf("%s() missing required argument '%s'", std::string(fn), std::string(name)));
  }
};

JValue FirstOrLast(const JValue& v, bool first) {
  JList items = Iterate(v);
  if (items.empty())
    return Undefined(first ? "No first item, sequence was empty." : "No last item, sequence was empty.");
  return first ? items.front() : items.back();
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to, int64_t count) {
  // An empty search text would match at every position without moving forward, so the text is
  // returned unchanged.
  if (from.empty()) return s;
  std::string out;
  size_t i = 0;
  // A negative count means no limit. Searching goes on behind the match, so matches do not overlap
  // and inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
  for (int64_t done = 0; count < 0 || done < count; ++done) {
    size_t at = s.find(from, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i);
    out += to;
    i = at + from.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  s = RStrip(LStrip(s));
  int64_t v;
  // from_chars does not accept a leading plus, so it is stepped over. The whole text has to be
  // consumed, which makes "12px" no number.
  auto r = std::from_chars(s.data() + (!s.empty() && s[0] == '+'), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return v;
  return std::nullopt;
}
std::optional<double> ParseFloat(std::string_view s) {
  std::string t(RStrip(LStrip(s)));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Text left over after the number makes the whole conversion fail; strtod alone would accept the
  // beginning of "1.5x".
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

using FilterFn = JValue (*)(const JValue& v, const Args& a);

JValue FilterDefault(const JValue& v, const Args& a) {
  const JValue* dflt = a.Get(0, "default_value");
  const JValue* boolean = a.Get(1, "boolean");
  // Normally only an undefined value is replaced. With a true second argument, empty and zero
  // values are too: ""|default("x") stays empty, ""|default("x", true) gives "x".
  if (v.t == VT::Undefined || (boolean && Truthy(*boolean) && !Truthy(v))) return dflt ? *dflt : Str("");
  return v;
}
JValue FilterJoin(const JValue& v, const Args& a) {
  const JValue* sep = a.Get(0, "d");
  const JValue* attr = a.Get(1, "attribute");
  std::string out;
  bool first = true;
  for (const auto& item : Iterate(v)) {
    if (!first && sep) out += ToStr(*sep);
    first = false;
    // With an attribute each item contributes that member instead of itself. A missing member
    // prints as nothing, but its separator is still written.
    out += ToStr(attr && attr->t != VT::None ? GetItem(item, *attr) : item);
  }
  return Str(std::move(out));
}
JValue FilterTrim(const JValue& v, const Args& a) {
  const JValue* chars = a.Get(0, "chars");
  std::string s = ToStr(v);
  if (chars && chars->t != VT::None) return Str(std::string(StripChars(s, ToStr(*chars), true, true)));
  return Str(std::string(RStrip(LStrip(s))));
}
JValue FilterInt(const JValue& v, const Args& a) {
  const JValue* dflt = a.Get(0, "default");
  if (v.t == VT::Int || v.t == VT::Bool || v.t == VT::Float) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also takes
    // the default.
    if (v.t == VT::Float && !(std::fabs(v.f) < 9.2e18)) return dflt ? *dflt : Int(0);
    return Int(AsInt(v));
  }
  if (v.t == VT::Str) {
    if (auto i = ParseInt(v.s)) return Int(*i);
    // The second attempt lets "3.7" become 3. It comes second because a float would lose digits of
    // large whole numbers.
    if (auto f = ParseFloat(v.s); f && std::fabs(*f) < 9.2e18) return Int(static_cast<int64_t>(*f));
  }
  return dflt ? *dflt : Int(0);
}
JValue FilterFloat(const JValue& v, const Args& a) {
  const JValue* dflt = a.Get(0, "default");
  if (IsNum(v)) return Float(AsFloat(v));
  if (v.t == VT::Str) {
    if (auto f = ParseFloat(v.s)) return Float(*f);
  }
  return dflt ? *dflt : Float(0);
}
JValue FilterAbs(const JValue& v, const Args&) {
  if (v.t == VT::Float) return Float(std::fabs(v.f));
  if (v.t == VT::Int || v.t == VT::Bool) {
    int64_t i = AsInt(v);
    // The smallest integer has no positive counterpart in 64 bits, so its absolute value becomes a
    // float.
    if (i == INT64_MIN) return Float(-static_cast<double>(i));
    return Int(i < 0 ? -i : i);
  }
  if (v.t == VT::Undefined) Throw(v.s);
  Throw("bad operand type for abs(): '" + TypeName(v) + "'");
}
JValue FilterReplace(const JValue& v, const Args& a) {
  const JValue& from = a.Need(0, "old", "replace");
  const JValue& to = a.Need(1, "new", "replace");
  const JValue* count = a.Get(2, "count");
  return Str(
      ReplaceAll(ToStr(v), ToStr(from), ToStr(to), count && count->t != VT::None ? AsInt(*count) : -1));
}
JValue FilterCapitalize(const JValue& v, const Args&) {
  // The rest of the text is lowered as well: "hELLO wORLD" becomes "Hello world".
  std::string s = Lower(ToStr(v));
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return Str(std::move(s));
}

const std::map<std::string_view, FilterFn>& Filters() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // render. The parser checks names against this table, which is why the renderer can look them up
  // without a missing case.
  static const auto* filters = new std::map<std::string_view, FilterFn>{
      {"upper", [](const JValue& v, const Args&) { return Str(Upper(ToStr(v))); }},
      {"lower", [](const JValue& v, const Args&) { return Str(Lower(ToStr(v))); }},
      {"length", [](const JValue& v, const Args&) { return Int(Length(v)); }},
      {"count", [](const JValue& v, const Args&) { return Int(Length(v)); }},
      {"default", FilterDefault},
      {"d", FilterDefault},
      {"join", FilterJoin},
      {"trim", FilterTrim},
      {"first", [](const JValue& v, const Args&) { return FirstOrLast(v, true); }},
      {"last", [](const JValue& v, const Args&) { return FirstOrLast(v, false); }},
      {"list", [](const JValue& v, const Args&) { return List(Iterate(v)); }},
      {"string", [](const JValue& v, const Args&) { return Str(ToStr(v)); }},
      {"int", FilterInt},
      {"float", FilterFloat},
      {"abs", FilterAbs},
      {"replace", FilterReplace},
      {"capitalize", FilterCapitalize},
  };
  return *filters;
}

// Whether v is divisible by n (numbers only).
bool Divisible(const JValue& v, const JValue& n) {
  for (const JValue* x : {&v, &n}) {
    if (x->t == VT::Undefined) Throw(x->s);
    if (!IsNum(*x))
      Throw("unsupported operand type(s) for %: '" + TypeName(v) + "' and '" + TypeName(n) + "'");
  }
  if (v.t == VT::Float || n.t == VT::Float) {
    if (AsFloat(n) == 0) Throw("float modulo");
    return std::fmod(AsFloat(v), AsFloat(n)) == 0;
  }
  if (AsInt(n) == 0) Throw("integer division or modulo by zero");
  // The smallest integer modulo -1 overflows in C++, so -1 is answered first: it divides every
  // integer.
  return AsInt(n) == -1 || AsInt(v) % AsInt(n) == 0;
}

using TestFn = bool (*)(const JValue& v, const Args& a);

// Each test gets the value unevaluated for undefinedness, so "x is defined" works on a missing
// variable, while the numeric tests raise its reason. Names are checked during parsing, as for
// filters.
const std::map<std::string_view, TestFn>& Tests() {
  static const auto* tests = new std::map<std::string_view, TestFn>{
      {"defined", [](const JValue& v, const Args&) { return v.t != VT::Undefined; }},
      {"undefined", [](const JValue& v, const Args&) { return v.t == VT::Undefined; }},
      {"none", [](const JValue& v, const Args&) { return v.t == VT::None; }},
      {"boolean", [](const JValue& v, const Args&) { return v.t == VT::Bool; }},
      {"true", [](const JValue& v, const Args&) { return v.t == VT::Bool && v.b; }},
      {"false", [](const JValue& v, const Args&) { return v.t == VT::Bool && !v.b; }},
      {"number", [](const JValue& v, const Args&) { return IsNum(v); }},
      {"integer", [](const JValue& v, const Args&) { return v.t == VT::Int; }},
      {"float", [](const JValue& v, const Args&) { return v.t == VT::Float; }},
      {"string", [](const JValue& v, const Args&) { return v.t == VT::Str; }},
      {"mapping", [](const JValue& v, const Args&) { return IsMap(v); }},
      {"iterable",
       [](const JValue& v, const Args&) {
         // Agrees with Iterate, which treats an undefined value as empty.
         return v.t == VT::Undefined || v.t == VT::Str || IsSeq(v) || IsMap(v);
       }},
      {"sequence", [](const JValue& v, const Args&) { return v.t == VT::Str || IsSeq(v) || IsMap(v); }},
      {"even", [](const JValue& v, const Args&) { return Divisible(v, Int(2)); }},
      {"odd",
       [](const JValue& v, const Args&) {
         if (v.t != VT::Float) return !Divisible(v, Int(2));
         double m = std::fmod(v.f, 2);  // the remainder takes the divisor's sign, as in "v % 2 == 1"
         // For -3.0 fmod gives -1, which becomes 1 and so counts as odd; 2.5 leaves 0.5 and is
         // neither odd nor even.
         return (m < 0 ? m + 2 : m) == 1;
       }},
      {"divisibleby",
       [](const JValue& v, const Args& a) { return Divisible(v, a.Need(0, "num", "divisibleby")); }},
  };
  return *tests;
}

// Methods of dicts and texts; nullopt when `obj` has no such method.
std::optional<JValue> CallMethod(const JValue& obj, const std::string& name, const Args& a) {
  // Mappings and texts have separate method sets. The caller turns nullopt into an error, after
  // checking whether a member of that name exists.
  if (IsMap(obj)) {
    if (name == "items") {
      JList out;
      // Pairs are tuples, so "for k, v in d.items()" can unpack them through Bind.
      for (auto& [k, v] : MapItems(obj)) out.push_back(List({k, v}, true));
      return List(std::move(out));
    }
    if (name == "keys" || name == "values") {
      JList out;
      for (auto& [k, v] : MapItems(obj)) out.push_back(name == "keys" ? k : v);
      return List(std::move(out));
    }
    if (name == "get") {
      JValue v = GetItem(obj, a.Need(0, "key", "get"));
      // Unlike d[key], a missing entry without a default gives None, which prints as "None" and
      // not as an empty text.
      if (v.t != VT::Undefined) return v;
      const JValue* dflt = a.Get(1, "default");
      return dflt ? *dflt : None();
    }
    return std::nullopt;
  }
  if (obj.t != VT::Str) return std::nullopt;
  const std::string& s = obj.s;
  if (name == "upper") return Str(Upper(s));
  if (name == "lower") return Str(Lower(s));
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const JValue* chars = a.Get(0, "chars");
    // strip sets both flags, lstrip only the left and rstrip only the right.
    const bool l = name != "rstrip", r = name != "lstrip";
    if (chars && chars->t != VT::None) return Str(std::string(StripChars(s, ToStr(*chars), l, r)));
    std::string_view v = s;
    if (l) v = LStrip(v);
    if (r) v = RStrip(v);
    return Str(std::string(v));
  }
  if (name == "startswith") return Bool(std::string_view(s).starts_with(ToStr(a.Need(0, "prefix", name))));
  if (name == "endswith") return Bool(std::string_view(s).ends_with(ToStr(a.Need(0, "suffix", name))));
  if (name == "replace") {
    const JValue* count = a.Get(2, "count");
    return Str(ReplaceAll(s, ToStr(a.Need(0, "old", name)), ToStr(a.Need(1, "new", name)),
                          count && count->t != VT::None ? AsInt(*count) : -1));
  }
  if (name == "split") {
    const JValue* sep = a.Get(0, "sep");
    JList out;
    // Without a separator, runs of white space count as one and those at the ends are dropped, so
    // " a  b " gives two items.
    if (!sep || sep->t == VT::None) {
      std::string_view rest = s;
      for (;;) {
        rest = LStrip(rest);
        if (rest.empty()) break;
        size_t end = 0;
        while (end < rest.size() && !IsWS(rest[end])) ++end;
        out.push_back(Str(std::string(rest.substr(0, end))));
        rest.remove_prefix(end);
      }
    } else {
      std::string sp = ToStr(*sep);
      if (sp.empty()) Throw("empty separator");
      size_t i = 0;
      for (;;) {
        // With a separator, neighbouring ones produce empty items: "a,,b" gives "a", "" and "b". A
        // text without the separator comes back as the single item.
        size_t at = s.find(sp, i);
        out.push_back(Str(s.substr(i, at == std::string::npos ? std::string::npos : at - i)));
        if (at == std::string::npos) break;
        i = at + sp.size();
      }
    }
    return List(std::move(out));
  }
  return std::nullopt;
}

// ---- Lexer ----

enum class Tok : uint8_t {
  Data,
  VarBegin,
  VarEnd,
  BlockBegin,
  BlockEnd,
  Name,
  Int,
  Float,
  String,
  Op,
  Eof,
  Error
};

// pos is the offset in the normalised source, which the parser uses to cut out raw tag text. i and
// f are filled only for Int and Float tokens.
struct Token {
  Token(Tok type, std::string value, size_t at, int ln) : t(type), v(std::move(value)), pos(at), line(ln) {}

  Tok t;
  std::string v;
  size_t pos = 0;
  int line = 1;
  int64_t i = 0;
  double f = 0;
};

// Splits the text into data and the tokens inside tags. A lexical error
// becomes an Error token where it happens, so that the parser reports what
// comes before it first.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Alternates between text outside tags and the tokens of one tag. The result ends with either an
  // Eof or an Error token, so the parser can stay on the last one without a bounds check. It moves
  // the tokens out, so call it once.
  std::vector<Token> Run() {
    const size_t n = src_.size();
    while (pos_ < n && !failed_) {
      const size_t at = FindTag(pos_);
      if (at == std::string_view::npos) {
        AddData(pos_, n, false);
        pos_ = n;
        break;
      }
      // In range, because FindTag only returns positions that have a character after the brace.
      const char kind = src_[at + 1];
      const char marker = at + 2 < n ? src_[at + 2] : '\0';
      AddData(pos_, at, marker == '-');
      if (kind == '#') {
        const size_t body = at + 2 + (marker == '-' ? 1 : 0);
        // The search begins behind an opening "-", so in "{#-#}" one dash is not taken for the
        // closing mark as well. Comments do not nest: the first end mark closes them.
        const size_t end = src_.find("#}", body);
        if (end == std::string_view::npos) {
          Fail(at, "missing end of comment tag");
          break;
        }
        lstrip_ = end > body && src_[end - 1] == '-';
        pos_ = end + 2;
        continue;
      }
      // Raw blocks have to be handled before the tag is split into tokens, as their content may
      // hold any braces.
      if (kind == '%' && Raw(at)) continue;
      if (failed_) break;
      Emit(kind == '{' ? Tok::VarBegin : Tok::BlockBegin, at, std::string(src_.substr(at, 2)));
      pos_ = at + 2;
      // Steps over the "-" that AddData has already acted on. A "+" is accepted in statement tags
      // only; in a print tag it remains a unary plus.
      if (marker == '-' || (kind == '%' && marker == '+')) ++pos_;
      if (!Inside(kind == '{' ? "}}" : "%}", kind == '{' ? Tok::VarEnd : Tok::BlockEnd)) break;
    }
    if (!failed_) Emit(Tok::Eof, n, "");
    return std::move(toks_);
  }

 private:
  // Remembers the last position so that rising offsets count each newline once. An earlier offset,
  // such as the start of an unterminated string, restarts the count from the top.
  int LineAt(size_t p) {
    if (p < line_pos_) {
      line_pos_ = 0;
      line_ = 1;
    }
    for (; line_pos_ < p && line_pos_ < src_.size(); ++line_pos_) {
      if (src_[line_pos_] == '\n') ++line_;
    }
    return line_;
  }
  // The reference is valid only until the next token is added; Number uses it at once to store the
  // value.
  Token& Emit(Tok t, size_t at, std::string v) {
    toks_.push_back(Token{t, std::move(v), at, LineAt(at)});
    return toks_.back();
  }
  void Fail(size_t at, std::string msg) {
    Emit(Tok::Error, at, std::move(msg));
    failed_ = true;
  }
  bool At(size_t p, std::string_view s) const { return p <= src_.size() && src_.substr(p).starts_with(s); }
  size_t SkipWS(size_t p) const {
    while (p < src_.size() && IsWS(src_[p])) ++p;
    return p;
  }

  size_t FindTag(size_t from) const {
    for (;;) {
      size_t q = src_.find('{', from);
      if (q == std::string_view::npos || q + 1 >= src_.size()) return std::string_view::npos;
      char c = src_[q + 1];
      if (c == '{' || c == '%' || c == '#') return q;
      from = q + 1;
    }
  }

  void AddData(size_t from, size_t to, bool rstrip) {
    std::string_view d = src_.substr(from, to - from);
    if (lstrip_) {
      const size_t before = d.size();
      d = LStrip(d);
      // Moves the offset along with the stripped text, so the line number belongs to the first
      // character that is kept.
      from += before - d.size();
      // Cleared even when the piece is empty. In "{{ a -}}{{ b }} c" the mark applies to the empty
      // text between the tags, and the blank before c survives.
      lstrip_ = false;
    }
    if (rstrip) d = RStrip(d);
    if (!d.empty()) Emit(Tok::Data, from, std::string(d));
  }

  // "{% raw %}...{% endraw %}" at `at`: true when handled (or failed).
  bool Raw(size_t at) {
    size_t p = at + 2;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
    p = SkipWS(p);
    // The word has to end here, or a tag named "rawest" would be taken for raw.
    if (!At(p, "raw") || (p + 3 < src_.size() && IsNameChar(src_[p + 3]))) return false;
    p = SkipWS(p + 3);
    bool strip_content_start = false;
    if (p < src_.size() && src_[p] == '-') {
      strip_content_start = true;
      ++p;
    }
    // Anything else after the word leaves the tag to the normal path, which then reports it as
    // unknown.
    if (!At(p, "%}")) return false;
    const size_t content = p + 2;
    for (size_t q = content;; q += 2) {
      q = src_.find("{%", q);
      if (q == std::string_view::npos) {
        Fail(at, "missing end of raw directive");
        return true;
      }
      size_t e = q + 2;
      bool strip_content_end = false;
      if (e < src_.size() && (src_[e] == '-' || src_[e] == '+')) strip_content_end = src_[e++] == '-';
      e = SkipWS(e);
      // Other tags inside the block are content; the search goes on behind their opening.
      if (!At(e, "endraw")) continue;
      e = SkipWS(e + 6);
      bool strip_after = false;
      if (e < src_.size() && src_[e] == '-') {
        strip_after = true;
        ++e;
      }
      if (!At(e, "%}")) continue;
      std::string_view d = src_.substr(content, q - content);
      if (strip_content_start) d = LStrip(d);
      if (strip_content_end) d = RStrip(d);
      if (!d.empty()) Emit(Tok::Data, content, std::string(d));
      // Left for the next AddData, which strips the text following the block.
      lstrip_ = strip_after;
      pos_ = e + 2;
      return true;
    }
  }

  // The tokens of one tag, up to and including its end.
  bool Inside(std::string_view end, Tok end_tok) {
    // Open brackets, innermost last. While any is open, "}}" is not the end of the tag, so {{
    // {"a": {"b": 1}} }} closes both dicts first.
    std::string brackets;
    for (;;) {
      pos_ = SkipWS(pos_);
      if (pos_ >= src_.size()) {
        Fail(pos_, end_tok == Tok::VarEnd ? "unexpected end of template, expected 'end of print statement'"
                                          : "unexpected end of template, expected 'end of statement block'");
        return false;
      }
      if (brackets.empty()) {
        // Tested before operators, otherwise the "-" of "-}}" would become a minus sign.
        if (src_[pos_] == '-' && At(pos_ + 1, end)) {
          Emit(end_tok, pos_, std::string(src_.substr(pos_, 3)));
          pos_ += 3;
          lstrip_ = true;
          return true;
        }
        if (At(pos_, end)) {
          Emit(end_tok, pos_, std::string(end));
          pos_ += 2;
          return true;
        }
      }
      const char c = src_[pos_];
      if (IsNameStart(c)) {
        size_t e = pos_;
        while (e < src_.size() && IsNameChar(src_[e])) ++e;
        Emit(Tok::Name, pos_, std::string(src_.substr(pos_, e - pos_)));
        pos_ = e;
      } else if (c >= '0' && c <= '9') {
        Number();
      } else if (c == '\'' || c == '"') {
        if (!String(c)) return false;
      } else {
        static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", ">=", "<="};
        std::string op;
        for (auto t : kTwo) {
          // Two-character operators are tried before single characters, so ">=" does not split
          // into ">" and "=".
          if (At(pos_, t)) op = std::string(t);
        }
        if (op.empty()) {
          if (std::string_view("+-/*%~[](){}<>=.:|,;").find(c) == std::string_view::npos) {
            Fail(pos_, Sprintf("unexpected char %q", std::string(1, c)));
            return false;
          }
          op = std::string(1, c);
          if (c == '(' || c == '[' || c == '{') {
            brackets += c;
          } else if (c == ')' || c == ']' || c == '}') {
            const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
            // Mismatched brackets are reported here with the one expected; those still open at the
            // end of the text show up as an unfinished tag.
            if (brackets.empty()) {
              Fail(pos_, Sprintf("unexpected '%s'", op));
              return false;
            }
            if (brackets.back() != open) {
              const char want = brackets.back() == '(' ? ')' : brackets.back() == '[' ? ']' : '}';
              Fail(pos_, Sprintf("unexpected '%s', expected '%s'", op, std::string(1, want)));
              return false;
            }
            brackets.pop_back();
          }
        }
        Emit(Tok::Op, pos_, op);
        pos_ += op.size();
      }
    }
  }

  void Number() {
    const size_t start = pos_;
    auto digits = [&] {
      while (pos_ < src_.size() &&
             (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
        ++pos_;
    };
    digits();
    bool is_float = false;
    // The point belongs to the number only if a digit follows, so it can otherwise start an
    // attribute access or a method name.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' &&
        std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      digits();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      size_t e = pos_ + 1;
      if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
      // Without a digit after the "e" or its sign, the letter is left for the next token.
      if (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) {
        is_float = true;
        pos_ = e;
        digits();
      }
    }
    std::string text;
    for (char ch : src_.substr(start, pos_ - start)) {
      if (ch != '_') text += ch;
    }
    int64_t iv = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), iv);
    // Whole numbers that do not fit 64 bits fail here and are kept as floats. Underscores have
    // been removed before, so 1_000 is 1000.
    if (!is_float && r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      Emit(Tok::Int, start, text).i = iv;
    } else {
      Emit(Tok::Float, start, text).f = std::strtod(text.c_str(), nullptr);
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool String(char q) {
    const size_t start = pos_++;
    std::string v;
    for (;;) {
      if (pos_ >= src_.size()) {
        Fail(start, "unterminated string");
        return false;
      }
      const char c = src_[pos_++];
      if (c == q) break;
      // A backslash as the very last character is kept as is; the next round then reports the
      // string as unterminated.
      if (c != '\\' || pos_ >= src_.size()) {
        v += c;
        continue;
      }
      const char e = src_[pos_++];
      switch (e) {
        case 'n': v += '\n'; break;
        case 't': v += '\t'; break;
        case 'r': v += '\r'; break;
        case 'a': v += '\a'; break;
        case 'b': v += '\b'; break;
        case 'f': v += '\f'; break;
        case 'v': v += '\v'; break;
        case '0': v += '\0'; break;
        case '\\':
        case '\'':
        case '"': v += e; break;
        case '\n': break;  // a line continuation
        case 'x':
        case 'u':
        case 'U': {
          const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          bool ok = pos_ + n <= src_.size();
          for (size_t k = 0; ok && k < n; ++k) {
            int h = Hex(src_[pos_ + k]);
            ok = h >= 0;
            // A bad digit counts as 0 in this sum, which does not matter because ok is already
            // false and the result is dropped.
            cp = cp * 16 + static_cast<uint32_t>(std::max(h, 0));
          }
          if (!ok || cp > 0x10FFFF) {
            Fail(start, "invalid escape in string");
            return false;
          }
          pos_ += n;
          AppendUTF8(v, cp);
          break;
        }
        // An unknown escape keeps its backslash, so a pattern like "\d" passes through unchanged.
        default: v += '\\'; v += e;
      }
    }
    Emit(Tok::String, start, std::move(v));
    return true;
  }

  std::string_view src_;
  size_t pos_ = 0;
  // Set by a closing "-" and consumed by the next piece of text.
  bool lstrip_ = false;
  bool failed_ = false;
  size_t line_pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

// ---- Parser ----

std::string Describe(const Token& t) {
  switch (t.t) {
    case Tok::Data: return "template data";
    case Tok::VarBegin: return "begin of print statement";
    case Tok::VarEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Int: return "integer";
    case Tok::Float: return "float";
    case Tok::String: return "string";
    case Tok::Eof: return "end of template";
    default: return t.v;
  }
}

std::string TagList(const std::vector<std::string_view>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += " or ";
    out += '\'';
    out += tags[i];
    out += '\'';
  }
  return out;
}

class Parser {
 public:
  // Keeps views and references: src must be the very text the tokens were made from, and both it
  // and the statement table must outlive the parser.
  Parser(std::string name, std::string_view src, std::vector<Token> toks, const Statements& st)
      : name_(std::move(name)), src_(src), toks_(std::move(toks)), st_(st) {}

  std::vector<Stmt> ParseTemplate() { return ParseBody({}).first; }

 private:
  [[noreturn]] void Fail(int line, const std::string& msg) {
    throw Failure{Error::New(Sprintf("template: %s:%d: %s", name_, line, msg))};
  }

  const Token& Cur() {
    const Token& t = toks_[i_];
    // A lexical error surfaces when the parser reaches it. PeekAt looks ahead without raising it,
    // so earlier syntax errors are still reported first.
    if (t.t == Tok::Error) Fail(t.line, t.v);
    return t;
  }
  const Token& PeekAt(size_t k) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  void Advance() {
    // Stays on the last token, so loops must test for Eof or a closing token to end.
    if (i_ + 1 < toks_.size()) ++i_;
  }
  bool IsOp(std::string_view op) { return Cur().t == Tok::Op && Cur().v == op; }
  bool IsName(std::string_view n) { return Cur().t == Tok::Name && Cur().v == n; }
  void ExpectOp(std::string_view op) {
    if (!IsOp(op))
      Fail(Cur().line, Sprintf("expected token '%s', got '%s'", std::string(op), Describe(Cur())));
    Advance();
  }
  void ExpectEnd(Tok t) {
    if (Cur().t != t) {
      Fail(Cur().line,
           Sprintf("expected token '%s', got '%s'", Describe(Token{t, "", 0, 0}), Describe(Cur())));
    }
    Advance();
  }
  std::string ExpectName() {
    if (Cur().t != Tok::Name) Fail(Cur().line, Sprintf("expected token 'name', got '%s'", Describe(Cur())));
    std::string n = Cur().v;
    Advance();
    return n;
  }

  struct Guard {
    Guard(Parser* p, int* depth, int max, int line, const char* msg) : depth_(depth) {
      if (++*depth_ > max) {
        // Throwing from a constructor skips the destructor, so the count is put back by hand.
        --*depth_;
        p->Fail(line, msg);
      }
    }
    ~Guard() { --*depth_; }
    int* depth_;
  };

  ExprPtr Make(EK k, int line, std::vector<ExprPtr> args = {}) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->line = line;
    // Null entries stand for omitted parts, such as slice bounds or a missing else.
    for (const auto& a : args) {
      if (a) e->depth = std::max(e->depth, a->depth + 1);
    }
    // Catches trees that loops build without recursion. In 1 + 1 + ... each sign adds a level, so
    // 100 operands reach the limit of 100 and 101 are refused.
    if (e->depth > kMaxExprDepth) Fail(line, "expression nested too deeply");
    e->args = std::move(args);
    return e;
  }
  ExprPtr Const(JValue v, int line) {
    ExprPtr e = Make(EK::Const, line);
    e->value = std::move(v);
    return e;
  }
  static std::vector<ExprPtr> Two(ExprPtr a, ExprPtr b) {
    std::vector<ExprPtr> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
  }
  static std::vector<ExprPtr> One(ExprPtr a) {
    std::vector<ExprPtr> v;
    v.push_back(std::move(a));
    return v;
  }

  // ---- statements ----

  // Parses up to one of `ends` (whose tag name is left as the current token)
  // or, when `ends` is empty, to the end of the text.
  std::pair<std::vector<Stmt>, std::string> ParseBody(std::vector<std::string_view> ends) {
    std::vector<Stmt> body;
    for (;;) {
      const Token& t = Cur();
      switch (t.t) {
        case Tok::Data: {
          Stmt s{SK::Output};
          s.line = t.line;
          s.text = t.v;
          body.push_back(std::move(s));
          Advance();
          break;
        }
        case Tok::VarBegin: {
          Stmt s{SK::Print};
          s.line = t.line;
          Advance();
          // A print tag may hold a bare tuple: {{ 1, 2 }} prints (1, 2).
          s.expr = ParseTuple(true);
          ExpectEnd(Tok::VarEnd);
          body.push_back(std::move(s));
          break;
        }
        case Tok::BlockBegin: {
          Advance();
          const Token& tag = Cur();
          if (tag.t != Tok::Name) Fail(tag.line, "tag name expected");
          // Looked for before the statement table, because closing words are not in it. The tag
          // name stays current, and the caller steps over it.
          if (std::find(ends.begin(), ends.end(), tag.v) != ends.end()) return {std::move(body), tag.v};
          body.push_back(ParseStatement(ends));
          break;
        }
        case Tok::Eof:
          // ends is non-empty only inside a block, so the end of the text here means that a
          // closing tag is absent.
          if (!ends.empty()) Fail(t.line, "unexpected end of template, expected " + TagList(ends));
          return {std::move(body), ""};
        default: Fail(t.line, "unexpected '" + Describe(t) + "'");
      }
    }
  }

  Stmt ParseStatement(const std::vector<std::string_view>& ends) {
    const Token& tag = Cur();
    const int line = tag.line;
    auto it = st_.table.find(tag.v);
    if (it == st_.table.end()) {
      Fail(line,
           "encountered unknown tag '" + tag.v + "'" + (ends.empty() ? "" : ", expected " + TagList(ends)));
    }
    // Held while the nested body is parsed below, so it counts blocks inside each other and not
    // blocks in sequence.
    Guard guard(this, &block_depth_, kMaxBlockDepth, line, "blocks nested too deeply");
    switch (it->second.builtin) {
      case Builtin::If: return ParseIf();
      case Builtin::For: return ParseFor();
      case Builtin::Set: return ParseSet();
      case Builtin::Include: return ParseReach(SK::Include);
      case Builtin::Extends: return ParseReach(SK::Extends);
      case Builtin::Import: return ParseReach(SK::Import);
      case Builtin::From: return ParseReach(SK::From);
      case Builtin::Custom: break;
    }
    // A replacement statement: its parser sees the raw tag.
    JinjaTag jt;
    jt.keyword = tag.v;
    jt.templateName = name_;
    jt.line = line;
    Advance();
    // The argument text is cut from the source by token offsets, so quotes and spacing reach the
    // replacement unchanged. The tag has still been split into tokens, so its content has to be
    // lexically valid.
    const size_t from = Cur().pos;
    while (Cur().t != Tok::BlockEnd && Cur().t != Tok::Eof) Advance();
    jt.args = std::string(RStrip(LStrip(src_.substr(from, Cur().pos - from))));
    // Runs while parsing. An error from it fails the whole template at once, even if the tag
    // stands in a branch that would never be rendered.
    auto r = it->second.custom(jt);
    if (!r.ok()) throw Failure{r.error()};
    ExpectEnd(Tok::BlockEnd);
    Stmt s{SK::Custom};
    s.line = line;
    s.render = std::move(r).value();
    return s;
  }

  Stmt ParseIf() {
    Stmt s{SK::If};
    s.line = Cur().line;
    Advance();
    ExprPtr test = ParseTuple(false);
    ExpectEnd(Tok::BlockEnd);
    for (;;) {
      auto [body, tag] = ParseBody({"elif", "else", "endif"});
      // Pairs the test parsed before with the body just read. An "elif" then puts its own test
      // into the same variable for the next round.
      s.branches.push_back(Branch{std::move(test), std::move(body)});
      Advance();
      if (tag == "elif") {
        test = ParseTuple(false);
        ExpectEnd(Tok::BlockEnd);
        continue;
      }
      if (tag == "else") {
        ExpectEnd(Tok::BlockEnd);
        s.elseBody = ParseBody({"endif"}).first;
        Advance();
      }
      ExpectEnd(Tok::BlockEnd);
      return s;
    }
  }

  // "a", "a, b", "(a, b)".
  void ParseTargets(Stmt& s) {
    if (IsOp("(")) {
      Advance();
      // Parentheses mark a tuple even around one name, so "(a)" unpacks a sequence of one item.
      s.tupleTarget = true;
      while (!IsOp(")")) {
        if (!s.targets.empty()) ExpectOp(",");
        if (IsOp(")")) break;
        s.targets.push_back(ExpectName());
      }
      Advance();
      return;
    }
    s.targets.push_back(ExpectName());
    while (IsOp(",")) {
      Advance();
      s.tupleTarget = true;
      // Allows a trailing comma: in "for a, in x" the word "in" must not be taken as a second
      // target.
      if (Cur().t != Tok::Name || IsName("in")) break;
      s.targets.push_back(ExpectName());
    }
  }

  Stmt ParseFor() {
    Stmt s{SK::For};
    s.line = Cur().line;
    Advance();
    ParseTargets(s);
    if (!IsName("in")) Fail(Cur().line, "expected token 'in', got '" + Describe(Cur()) + "'");
    Advance();
    // Parsed without inline conditions, so that the "if" in "for x in items if x" is left over as
    // the loop's filter.
    s.expr = ParseTuple(false);
    if (IsName("if")) {
      Advance();
      s.filter = ParseExpression(true);
    }
    if (IsName("recursive")) Fail(Cur().line, "recursive loops are not supported");
    ExpectEnd(Tok::BlockEnd);
    auto [body, tag] = ParseBody({"endfor", "else"});
    s.body = std::move(body);
    Advance();
    if (tag == "else") {
      ExpectEnd(Tok::BlockEnd);
      s.elseBody = ParseBody({"endfor"}).first;
      Advance();
    }
    ExpectEnd(Tok::BlockEnd);
    return s;
  }

  Stmt ParseSet() {
    Stmt s{SK::Set};
    s.line = Cur().line;
    Advance();
    ParseTargets(s);
    if (IsOp("=")) {
      Advance();
      s.expr = ParseTuple(true);
      ExpectEnd(Tok::BlockEnd);
      return s;
    }
    // Without "=" this is the block form, which captures the rendered text up to "endset". It
    // takes a single plain name, since a text is not unpacked there.
    if (s.tupleTarget || Cur().t != Tok::BlockEnd) {
      Fail(Cur().line, "expected token '=', got '" + Describe(Cur()) + "'");
    }
    Advance();
    s.k = SK::SetBlock;
    s.body = ParseBody({"endset"}).first;
    Advance();
    ExpectEnd(Tok::BlockEnd);
    return s;
  }

  // include / extends / import / from: the template's name, then whatever
  // the statement's form adds ("ignore missing", "as x", "import a, b",
  // "with context").
  Stmt ParseReach(SK k) {
    Stmt s{k};
    s.line = Cur().line;
    Advance();
    s.expr = ParseExpression(true);
    // Both words are needed; "ignore" alone is skipped below with the rest of the tag and has no
    // effect.
    if (k == SK::Include && IsName("ignore") && PeekAt(1).t == Tok::Name && PeekAt(1).v == "missing") {
      s.ignoreMissing = true;
      Advance();
      Advance();
    }
    while (Cur().t != Tok::BlockEnd && Cur().t != Tok::Eof) Advance();
    ExpectEnd(Tok::BlockEnd);
    return s;
  }

  // ---- expressions ----

  ExprPtr ParseTuple(bool with_condexpr, bool explicit_parens = false) {
    const int line = Cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    for (;;) {
      const Token& t = Cur();
      // Also ends the list after a trailing comma, as in "(1, )".
      if (t.t == Tok::VarEnd || t.t == Tok::BlockEnd || IsOp(")")) break;
      items.push_back(with_condexpr ? ParseExpression(true) : ParseExpression(false));
      if (!IsOp(",")) break;
      Advance();
      is_tuple = true;
    }
    // The comma makes the tuple, not the parentheses: "(1)" is the number 1 and "(1,)" a tuple.
    // Nothing at all is an empty tuple inside parentheses and an error elsewhere.
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parens) Fail(line, "expected an expression, got '" + Describe(Cur()) + "'");
    }
    return Make(EK::Tuple, line, std::move(items));
  }

  ExprPtr ParseExpression(bool with_condexpr) {
    Guard guard(this, &bracket_depth_, kMaxBracketDepth, Cur().line, "expression nested too deeply");
    if (!with_condexpr) return ParseOr();
    ExprPtr e = ParseOr();
    while (IsName("if")) {
      const int line = Cur().line;
      Advance();
      ExprPtr test = ParseOr();
      ExprPtr other;
      if (IsName("else")) {
        Advance();
        // The recursion makes the chain lean to the right: "a if p else b if q else c" picks among
        // b and c only when p is false.
        other = ParseExpression(true);
      }
      std::vector<ExprPtr> args;
      // The test goes first and the value second, the order Eval relies on; other stays null when
      // there is no else.
      args.push_back(std::move(test));
      args.push_back(std::move(e));
      args.push_back(std::move(other));
      e = Make(EK::Cond, line, std::move(args));
    }
    return e;
  }

  // The start of the precedence chain, loosest first: or, and, not, comparisons, + and -, ~, then
  // * / // %, then **, signs, and last member access, calls and filters. Each level calls the next
  // tighter one and loops to group to the left.
  ExprPtr ParseOr() {
    ExprPtr l = ParseAnd();
    while (IsName("or")) {
      const int line = Cur().line;
      Advance();
      l = Make(EK::Or, line, Two(std::move(l), ParseAnd()));
    }
    return l;
  }

  ExprPtr ParseAnd() {
    ExprPtr l = ParseNot();
    while (IsName("and")) {
      const int line = Cur().line;
      Advance();
      l = Make(EK::And, line, Two(std::move(l), ParseNot()));
    }
    return l;
  }

  ExprPtr ParseNot() {
    if (IsName("not")) {
      const int line = Cur().line;
      // "not not x" recurses here without passing through ParseExpression, so it needs a guard of
      // its own.
      Guard guard(this, &bracket_depth_, kMaxBracketDepth, line, "expression nested too deeply");
      Advance();
      return Make(EK::Not, line, One(ParseNot()));
    }
    return ParseCompare();
  }

  // Gathers a whole chain in one node: 1 < x < 5 has three operands and two operators, and x is
  // evaluated once. Without an operator the operand is returned as it is.
  ExprPtr ParseCompare() {
    const int line = Cur().line;
    ExprPtr first = ParseMath1();
    std::vector<ExprPtr> args;
    std::vector<std::string> ops;
    for (;;) {
      const Token& t = Cur();
      if (t.t == Tok::Op &&
          (t.v == "==" || t.v == "!=" || t.v == "<" || t.v == ">" || t.v == "<=" || t.v == ">=")) {
        ops.push_back(t.v);
        Advance();
      } else if (IsName("in")) {
        ops.push_back("in");
        // "not" is taken here only if "in" follows; the lookahead leaves other uses to be reported
        // by the caller.
        Advance();
      } else if (IsName("not") && PeekAt(1).t == Tok::Name && PeekAt(1).v == "in") {
        ops.push_back("not in");
        Advance();
        Advance();
      } else {
        break;
      }
      args.push_back(ParseMath1());
    }
    if (ops.empty()) return first;
    args.insert(args.begin(), std::move(first));
    ExprPtr e = Make(EK::Compare, line, std::move(args));
    e->ops = std::move(ops);
    return e;
  }

  ExprPtr Binary(std::string op, int line, ExprPtr l, ExprPtr r) {
    ExprPtr e = Make(EK::Binary, line, Two(std::move(l), std::move(r)));
    e->name = std::move(op);
    return e;
  }

  ExprPtr ParseMath1() {
    ExprPtr l = ParseConcat();
    while (IsOp("+") || IsOp("-")) {
      const int line = Cur().line;
      std::string op = Cur().v;
      Advance();
      l = Binary(std::move(op), line, std::move(l), ParseConcat());
    }
    return l;
  }

  // Binds tighter than + and looser than *, so 1 ~ 2 * 3 is the text "16". The operands stay in
  // one flat node, so a long chain adds only one level of depth.
  ExprPtr ParseConcat() {
    const int line = Cur().line;
    std::vector<ExprPtr> args;
    args.push_back(ParseMath2());
    while (IsOp("~")) {
      Advance();
      args.push_back(ParseMath2());
    }
    if (args.size() == 1) return std::move(args[0]);
    return Make(EK::Concat, line, std::move(args));
  }

  ExprPtr ParseMath2() {
    ExprPtr l = ParsePow();
    while (IsOp("*") || IsOp("/") || IsOp("//") || IsOp("%")) {
      const int line = Cur().line;
      const std::string op = Cur().v;
      Advance();
      l = Binary(op, line, std::move(l), ParsePow());
    }
    return l;
  }

  ExprPtr ParsePow() {
    ExprPtr l = ParseUnary(true);
    while (IsOp("**")) {
      const int line = Cur().line;
      Advance();
      // Groups to the left: 2 ** 3 ** 2 is 8 ** 2, that is 64. A sign binds tighter still, so -2
      // ** 2 is 4.
      l = Binary("**", line, std::move(l), ParseUnary(true));
    }
    return l;
  }

  ExprPtr ParseUnary(bool with_filter) {
    const int line = Cur().line;
    ExprPtr node;
    if (IsOp("-") || IsOp("+")) {
      const bool neg = IsOp("-");
      Guard guard(this, &bracket_depth_, kMaxBracketDepth, line, "expression nested too deeply");
      Advance();
      // The operand is read without filters, so that a filter applies to the signed value: -1|abs
      // is the absolute value of -1 and gives 1.
      node = Make(neg ? EK::Neg : EK::Pos, line, One(ParseUnary(false)));
    } else {
      node = ParsePrimary();
    }
    node = ParsePostfix(std::move(node));
    if (with_filter) node = ParseFilterExpr(std::move(node));
    return node;
  }

  ExprPtr ParsePrimary() {
    const Token& t = Cur();
    const int line = t.line;
    switch (t.t) {
      case Tok::Name: {
        // A copy, as the literals are compared and the name stored after the token has been
        // passed. Both spellings of the constants are reserved and cannot be used as variables.
        std::string n = t.v;
        Advance();
        if (n == "true" || n == "True") return Const(Bool(true), line);
        if (n == "false" || n == "False") return Const(Bool(false), line);
        if (n == "none" || n == "None") return Const(None(), line);
        ExprPtr e = Make(EK::Name, line);
        e->name = std::move(n);
        return e;
      }
      case Tok::String: {
        std::string s;
        // Neighbouring string literals are joined into one: "a" "b" is "ab".
        while (Cur().t == Tok::String) {
          s += Cur().v;
          Advance();
        }
        return Const(Str(std::move(s)), line);
      }
      case Tok::Int: {
        int64_t i = t.i;
        Advance();
        return Const(Int(i), line);
      }
      case Tok::Float: {
        double f = t.f;
        Advance();
        return Const(Float(f), line);
      }
      case Tok::Op:
        if (t.v == "(") {
          Advance();
          ExprPtr e = ParseTuple(true, true);
          ExpectOp(")");
          return e;
        }
        if (t.v == "[" || t.v == "{") {
          const bool dict = t.v == "{";
          const char* close = dict ? "}" : "]";
          Advance();
          std::vector<ExprPtr> items;
          size_t n = 0;
          while (!IsOp(close)) {
            // The comma is required between entries, and the check after it permits one before the
            // closing bracket. Dict entries are stored as alternating key and value.
            if (n > 0) ExpectOp(",");
            if (IsOp(close)) break;
            items.push_back(ParseExpression(true));
            if (dict) {
              ExpectOp(":");
              items.push_back(ParseExpression(true));
            }
            ++n;
          }
          Advance();
          return Make(dict ? EK::Dict : EK::List, line, std::move(items));
        }
        break;
      default: break;
    }
    Fail(line, "unexpected '" + Describe(t) + "'");
  }

  ExprPtr ParsePostfix(ExprPtr node) {
    for (;;) {
      if (IsOp(".")) {
        const int line = Cur().line;
        Advance();
        if (Cur().t == Tok::Name) {
          ExprPtr e = Make(EK::Attr, line, One(std::move(node)));
          e->name = Cur().v;
          Advance();
          node = std::move(e);
        } else if (Cur().t == Tok::Int) {
          // "x.0" is the same as x[0].
          ExprPtr key = Const(Int(Cur().i), line);
          Advance();
          node = Make(EK::Item, line, Two(std::move(node), std::move(key)));
        } else {
          Fail(line, "expected name or number");
        }
      } else if (IsOp("[")) {
        const int line = Cur().line;
        Advance();
        ExprPtr start, stop, step;
        bool slice = false;
        // Each bound may be left out and then stays null; "[:]" has none at all. Without any colon
        // the node is a plain item access.
        if (!IsOp(":")) start = ParseExpression(true);
        if (IsOp(":")) {
          slice = true;
          Advance();
          if (!IsOp("]") && !IsOp(":")) stop = ParseExpression(true);
          if (IsOp(":")) {
            Advance();
            if (!IsOp("]")) step = ParseExpression(true);
          }
        }
        ExpectOp("]");
        if (!slice) {
          node = Make(EK::Item, line, Two(std::move(node), std::move(start)));
        } else {
          std::vector<ExprPtr> args;
          args.push_back(std::move(node));
          args.push_back(std::move(start));
          args.push_back(std::move(stop));
          args.push_back(std::move(step));
          node = Make(EK::Slice, line, std::move(args));
        }
      } else if (IsOp("(")) {
        node = ParseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // "(args, name=value)" after a callee, filter or test.
  void ParseArgs(Expr& e) {
    ExpectOp("(");
    bool first = true;
    while (!IsOp(")")) {
      if (!first) ExpectOp(",");
      first = false;
      if (IsOp(")")) break;
      // Looks one token ahead for "=". A comparison is not mistaken for a named argument, because
      // "==" is a token of its own.
      if (Cur().t == Tok::Name && PeekAt(1).t == Tok::Op && PeekAt(1).v == "=") {
        std::string key = Cur().v;
        Advance();
        Advance();
        ExprPtr v = ParseExpression(true);
        // The arguments are added after the node was made, so its depth has to be raised here and
        // tested once at the end.
        e.depth = std::max(e.depth, v->depth + 1);
        e.kwargs.emplace_back(std::move(key), std::move(v));
      } else {
        if (!e.kwargs.empty()) Fail(Cur().line, "invalid syntax for function call expression");
        ExprPtr v = ParseExpression(true);
        e.depth = std::max(e.depth, v->depth + 1);
        e.args.push_back(std::move(v));
      }
    }
    Advance();
    if (e.depth > kMaxExprDepth) Fail(e.line, "expression nested too deeply");
  }

  ExprPtr ParseCall(ExprPtr callee) {
    ExprPtr e = Make(EK::Call, Cur().line, One(std::move(callee)));
    ParseArgs(*e);
    return e;
  }

  std::string ParseDottedName() {
    std::string n = ExpectName();
    while (IsOp(".")) {
      Advance();
      n += '.';
      n += ExpectName();
    }
    return n;
  }

  ExprPtr ParseFilterExpr(ExprPtr node) {
    for (;;) {
      if (IsOp("|")) {
        const int line = Cur().line;
        Advance();
        std::string name = ParseDottedName();
        // Unknown filters are refused while parsing, even in parts of the template that would not
        // be rendered.
        if (!Filters().count(name)) Fail(line, "no filter named '" + name + "'");
        ExprPtr e = Make(EK::Filter, line, One(std::move(node)));
        e->name = std::move(name);
        if (IsOp("(")) ParseArgs(*e);
        node = std::move(e);
      } else if (IsName("is")) {
        const int line = Cur().line;
        Advance();
        bool negated = false;
        if (IsName("not")) {
          negated = true;
          Advance();
        }
        std::string name = ParseDottedName();
        if (!Tests().count(name)) Fail(line, "no test named '" + name + "'");
        ExprPtr e = Make(EK::Test, line, One(std::move(node)));
        e->name = std::move(name);
        e->negated = negated;
        const Token& t = Cur();
        if (IsOp("(")) {
          ParseArgs(*e);
        } else if ((t.t == Tok::Name || t.t == Tok::String || t.t == Tok::Int || t.t == Tok::Float ||
                    IsOp("[") || IsOp("{")) &&
                   !IsName("else") && !IsName("or") && !IsName("and")) {
          if (IsName("is")) Fail(t.line, "you cannot chain multiple tests with is");
          // Only a primary expression with its member accesses is taken, so an operator after it
          // applies to the result of the test.
          ExprPtr arg = ParsePostfix(ParsePrimary());
          e->depth = std::max(e->depth, arg->depth + 1);
          if (e->depth > kMaxExprDepth) Fail(line, "expression nested too deeply");
          e->args.push_back(std::move(arg));
        }
        node = std::move(e);
      } else if (IsOp("(")) {
        node = ParseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  std::string name_;
  std::string_view src_;
  std::vector<Token> toks_;
  const Statements& st_;
  size_t i_ = 0;
  // Levels currently open, kept by Guard: nested statements and nested expressions respectively.
  int block_depth_ = 0, bracket_depth_ = 0;
};

// ---- Renderer ----

class Renderer {
 public:
  // Holds references to both arguments, which must outlive it. The first scope belongs to the
  // template as a whole and is never popped, so scopes_.back() is valid throughout.
  Renderer(const Tree& tree, const std::map<std::string, Any>& vars) : tree_(tree), vars_(vars) {
    scopes_.emplace_back();
  }

  // For one use: the output is moved out, and the scopes and the step count are not reset.
  std::string Run() {
    RenderBody(tree_.body);
    return std::move(out_);
  }
  // Where the render last was; Execute reads it after an exception to name the line.
  int line() const { return line_; }

 private:
  using Scope = std::map<std::string, JValue, std::less<>>;

  void RenderBody(const std::vector<Stmt>& body) {
    for (const Stmt& s : body) RenderStmt(s);
  }

  void Tick() {
    // Counts statements and loop iterations, including those a loop filter examines, over the
    // whole render and not per loop.
    if (++steps_ > kMaxSteps) Throw(Sprintf("too much work: more than %d steps", kMaxSteps));
  }
  void CheckOutput() {
    if (out_.size() > kMaxText) Throw(Sprintf("output too large: more than %d bytes", kMaxText));
  }

  void RenderStmt(const Stmt& s) {
    // Set before anything is evaluated, so an error in an expression that sets no line itself is
    // placed at its statement.
    line_ = s.line;
    Tick();
    switch (s.k) {
      case SK::Output:
        out_ += s.text;
        CheckOutput();
        return;
      case SK::Print:
        out_ += ToStr(Eval(*s.expr));
        CheckOutput();
        return;
      case SK::If:
        for (const Branch& b : s.branches) {
          // Tests after the first true one are not evaluated. The branch opens no scope, so names
          // set inside it remain visible after the "if".
          if (Truthy(Eval(*b.test))) {
            RenderBody(b.body);
            return;
          }
        }
        RenderBody(s.elseBody);
        return;
      case SK::For: RenderFor(s); return;
      case SK::Set: Bind(s, Eval(*s.expr)); return;
      case SK::SetBlock: {
        // The body writes to out_ as usual, so the output so far is put aside and brought back
        // once the text is captured. If the body throws, the whole render is given up and nothing
        // needs restoring.
        std::string saved = std::move(out_);
        out_.clear();
        RenderBody(s.body);
        JValue v = Str(std::move(out_));
        out_ = std::move(saved);
        Bind(s, std::move(v));
        return;
      }
      case SK::Custom: {
        // An empty render function is what DisableStatement leaves when its callback reports no
        // error; the tag then prints nothing.
        if (!s.render) return;
        // The replacement receives the variables given to Execute, not the names the template has
        // set.
        auto r = s.render(vars_);
        if (!r.ok()) throw Failure{r.error()};
        out_ += *r;
        CheckOutput();
        return;
      }
      case SK::Include:
      case SK::Extends:
      case SK::Import:
      case SK::From: {
        // No template can be loaded: the lookup always fails.
        std::string name = ToStr(Eval(*s.expr));
        if (s.ignoreMissing) return;
        throw Failure{Errorf("template not found: %s", name)};
      }
    }
  }

  // Assigns to the innermost scope, unpacking for several targets.
  void Bind(const Stmt& s, JValue v) {
    // A "set" inside a loop writes to the scope of that iteration, so the name is gone in the next
    // one and an outer variable of the same name keeps its value.
    Scope& scope = scopes_.back();
    if (!s.tupleTarget && s.targets.size() == 1) {
      scope[s.targets[0]] = std::move(v);
      return;
    }
    // Whatever Iterate accepts can be unpacked, so a text of two characters fills two names. The
    // counts have to match exactly.
    JList parts = Iterate(v);
    if (parts.size() < s.targets.size()) {
      Throw(Sprintf("not enough values to unpack (expected %d, got %d)", s.targets.size(), parts.size()));
    }
    if (parts.size() > s.targets.size())
      Throw(Sprintf("too many values to unpack (expected %d)", s.targets.size()));
    for (size_t i = 0; i < parts.size(); ++i) scope[s.targets[i]] = std::move(parts[i]);
  }

  void RenderFor(const Stmt& s) {
    JList items = Iterate(Eval(*s.expr));
    if (s.filter) {
      JList kept;
      for (auto& item : items) {
        Tick();
        // The filter sees the loop's targets in a scope of its own, which is dropped before the
        // body runs; "loop" is not defined yet.
        scopes_.emplace_back();
        Bind(s, item);
        const bool keep = Truthy(Eval(*s.filter));
        scopes_.pop_back();
        if (keep) kept.push_back(std::move(item));
      }
      // Filtering is complete before the first iteration, so loop.length and loop.last refer to
      // the items kept. If none is kept, the else part runs.
      items = std::move(kept);
    }
    if (items.empty()) {
      RenderBody(s.elseBody);
      return;
    }
    const auto n = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < n; ++i) {
      Tick();
      // A fresh scope for each item, so names set in one iteration do not carry over. "loop" goes
      // into it after the targets and replaces a target of that name.
      scopes_.emplace_back();
      Bind(s, items[static_cast<size_t>(i)]);
      // With three items the first round has index 1, index0 0, revindex 3 and revindex0 2. At the
      // ends, previtem and nextitem are undefined, so they print as nothing.
      JDict loop = {
          {Str("index"), Int(i + 1)},
          {Str("index0"), Int(i)},
          {Str("revindex"), Int(n - i)},
          {Str("revindex0"), Int(n - i - 1)},
          {Str("first"), Bool(i == 0)},
          {Str("last"), Bool(i == n - 1)},
          {Str("length"), Int(n)},
          {Str("previtem"),
           i > 0 ? items[static_cast<size_t>(i - 1)] : Undefined("there is no previous item")},
          {Str("nextitem"),
           i + 1 < n ? items[static_cast<size_t>(i + 1)] : Undefined("there is no next item")},
      };
      scopes_.back()["loop"] = Dict(std::move(loop));
      RenderBody(s.body);
      scopes_.pop_back();
    }
  }

  JValue Lookup(const std::string& name) {
    // Innermost scope first, so a loop variable hides an outer name, and names set by the template
    // hide the caller's variables.
    for (size_t i = scopes_.size(); i-- > 0;) {
      auto it = scopes_[i].find(name);
      if (it != scopes_[i].end()) return it->second;
    }
    auto it = vars_.find(name);
    if (it != vars_.end()) return FromRef(it->second.View());
    return Undefined("'" + name + "' is undefined");
  }
  bool Defined(const std::string& name) const {
    for (const Scope& s : scopes_) {
      if (s.count(name)) return true;
    }
    return vars_.count(name) > 0;
  }

  Args EvalArgs(const Expr& e, size_t from) {
    Args a;
    // from skips the operand or callee in args[0]. Positional arguments are evaluated before named
    // ones.
    for (size_t i = from; i < e.args.size(); ++i) a.pos.push_back(Eval(*e.args[i]));
    for (const auto& [k, v] : e.kwargs) a.kw.emplace_back(k, Eval(*v));
    return a;
  }

  // Operands are evaluated first and line_ is set afterwards, because evaluating them may have
  // moved it to another line; an error then names the operator's own line.
  JValue Eval(const Expr& e) {
    switch (e.k) {
      case EK::Const: return e.value;
      case EK::Name: return Lookup(e.name);
      case EK::Attr: {
        JValue obj = Eval(*e.args[0]);
        line_ = e.line;
        return GetItem(obj, Str(e.name));
      }
      case EK::Item: {
        JValue obj = Eval(*e.args[0]);
        JValue key = Eval(*e.args[1]);
        line_ = e.line;
        return GetItem(obj, key);
      }
      case EK::Slice: {
        JValue obj = Eval(*e.args[0]);
        std::optional<JValue> b[3];
        for (int i = 0; i < 3; ++i) {
          if (e.args[static_cast<size_t>(i) + 1]) b[i] = Eval(*e.args[static_cast<size_t>(i) + 1]);
        }
        line_ = e.line;
        return SliceOf(obj, b[0] ? &*b[0] : nullptr, b[1] ? &*b[1] : nullptr, b[2] ? &*b[2] : nullptr);
      }
      case EK::Call: return EvalCall(e);
      case EK::Filter: {
        JValue v = Eval(*e.args[0]);
        Args a = EvalArgs(e, 1);
        line_ = e.line;
        return Filters().at(e.name)(v, a);
      }
      case EK::Test: {
        JValue v = Eval(*e.args[0]);
        Args a = EvalArgs(e, 1);
        line_ = e.line;
        return Bool(Tests().at(e.name)(v, a) != e.negated);
      }
      case EK::Neg:
      case EK::Pos: {
        JValue v = Eval(*e.args[0]);
        line_ = e.line;
        if (v.t == VT::Undefined) Throw(v.s);
        if (!IsNum(v))
          Throw(Sprintf("bad operand type for unary %s: '%s'", e.k == EK::Neg ? "-" : "+", TypeName(v)));
        // A plus turns a boolean into 0 or 1 and leaves other numbers unchanged.
        if (e.k == EK::Pos) return v.t == VT::Bool ? Int(AsInt(v)) : v;
        if (v.t == VT::Float) return Float(-v.f);
        if (AsInt(v) == INT64_MIN) return Float(-static_cast<double>(AsInt(v)));
        return Int(-AsInt(v));
      }
      case EK::Not: return Bool(!Truthy(Eval(*e.args[0])));
      case EK::And: {
        JValue l = Eval(*e.args[0]);
        // "and" and "or" give back one of their operands, not a boolean, and skip the right one if
        // the left decides: "" or "x" is "x".
        return Truthy(l) ? Eval(*e.args[1]) : l;
      }
      case EK::Or: {
        JValue l = Eval(*e.args[0]);
        return Truthy(l) ? l : Eval(*e.args[1]);
      }
      case EK::Binary: {
        JValue l = Eval(*e.args[0]);
        JValue r = Eval(*e.args[1]);
        line_ = e.line;
        return Arith(e.name, l, r);
      }
      case EK::Compare: {
        JValue cur = Eval(*e.args[0]);
        for (size_t i = 1; i < e.args.size(); ++i) {
          JValue next = Eval(*e.args[i]);
          line_ = e.line;
          const std::string& op = e.ops[i - 1];
          bool ok;
          if (op == "==") {
            ok = Equal(cur, next);
          } else if (op == "!=") {
            ok = !Equal(cur, next);
          } else if (op == "in") {
            ok = Contains(next, cur);
          } else if (op == "not in") {
            ok = !Contains(next, cur);
          } else {
            int o = Order(op, cur, next);
            // Without the test for 2, a NaN operand would make ">" and ">=" true.
            ok = o != 2 && (op == "<" ? o < 0 : op == ">" ? o > 0 : op == "<=" ? o <= 0 : o >= 0);
          }
          // The first failing pair ends the chain, and operands further right are not evaluated.
          if (!ok) return Bool(false);
          cur = std::move(next);
        }
        return Bool(true);
      }
      case EK::Concat: {
        std::string s;
        for (const auto& a : e.args) {
          s += ToStr(Eval(*a));
          CheckTextSize(s.size());
        }
        return Str(std::move(s));
      }
      case EK::Cond:
        // Only the chosen side is evaluated. Without an else part the result is undefined, so it
        // prints as nothing but fails if used further.
        if (Truthy(Eval(*e.args[0]))) return Eval(*e.args[1]);
        if (e.args[2]) return Eval(*e.args[2]);
        return Undefined(
            Sprintf("the inline if-expression on line %d evaluated to false and no else section was defined",
                    e.line));
      case EK::List:
      case EK::Tuple: {
        JList items;
        for (const auto& a : e.args) items.push_back(Eval(*a));
        line_ = e.line;
        return List(std::move(items), e.k == EK::Tuple);
      }
      case EK::Dict: {
        JDict items;
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
          JValue k = Eval(*e.args[i]);
          JValue v = Eval(*e.args[i + 1]);
          auto it =
              std::find_if(items.begin(), items.end(), [&](const auto& p) { return Equal(p.first, k); });
          // A repeated key keeps its first position and takes the last value: {"a": 1, "b": 2,
          // "a": 3} has a = 3 before b = 2.
          if (it != items.end()) {
            it->second = std::move(v);
          } else {
            items.emplace_back(std::move(k), std::move(v));
          }
        }
        line_ = e.line;
        return Dict(std::move(items));
      }
    }
    return Undefined("");
  }

  JValue EvalCall(const Expr& e) {
    const Expr& callee = *e.args[0];
    // range is the one function that can be called by name, and a variable of that name takes
    // precedence over it.
    if (callee.k == EK::Name && callee.name == "range" && !Defined("range")) {
      Args a = EvalArgs(e, 1);
      line_ = e.line;
      return Range(a);
    }
    if (callee.k == EK::Attr) {
      JValue obj = Eval(*callee.args[0]);
      Args a = EvalArgs(e, 1);
      line_ = e.line;
      // Methods are tried before members, so d.items() works even if the dict has an "items"
      // entry; without the call, d.items reads that entry. Members themselves cannot be called,
      // and the rest only chooses the error text.
      if (auto r = CallMethod(obj, callee.name, a)) return *r;
      JValue v = GetItem(obj, Str(callee.name));
      if (v.t == VT::Undefined) Throw(v.s);
      Throw("'" + TypeName(v) + "' object is not callable");
    }
    JValue v = Eval(callee);
    line_ = e.line;
    if (v.t == VT::Undefined) Throw(v.s);
    Throw("'" + TypeName(v) + "' object is not callable");
  }

  static JValue Range(const Args& a) {
    if (!a.kw.empty() || a.pos.empty() || a.pos.size() > 3) Throw("range expected 1 to 3 integer arguments");
    for (const auto& v : a.pos) {
      if (v.t != VT::Int && v.t != VT::Bool)
        Throw("'" + TypeName(v) + "' object cannot be interpreted as an integer");
    }
    int64_t start = 0, stop, step = 1;
    if (a.pos.size() == 1) {
      stop = AsInt(a.pos[0]);
    } else {
      start = AsInt(a.pos[0]);
      stop = AsInt(a.pos[1]);
      if (a.pos.size() == 3) step = AsInt(a.pos[2]);
    }
    if (step == 0) Throw("range() arg 3 must not be zero");
    // Count in 128 bits so that extreme bounds neither overflow nor round.
    const __int128 span = static_cast<__int128>(stop) - start;
    __int128 count = 0;
    // Rounds up to count the last partial step: range(0, 10, 3) has (10 + 2) / 3 = 4 items, 0, 3,
    // 6 and 9. Downwards, range(10, 0, -3) has (-10 - 3 + 1) / -3 = 4. A step pointing away from
    // the end leaves 0.
    if (step > 0 && span > 0) count = (span + step - 1) / step;
    if (step < 0 && span < 0) count = (span + step + 1) / step;
    if (count > kMaxRange) {
      Throw(Sprintf("range too big: more than %d items", kMaxRange));
    }
    JList items;
    // Each item from its index: stepping past the last one could overflow.
    for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) {
      items.push_back(Int(static_cast<int64_t>(static_cast<__int128>(start) + static_cast<__int128>(i) * step)));
    }
    return List(std::move(items));
  }

  const Tree& tree_;
  const std::map<std::string, Any>& vars_;
  std::vector<Scope> scopes_;
  std::string out_;
  int line_ = 0;
  int64_t steps_ = 0;
};

// The text as the engine reads it: line ends as "\n", one trailing newline dropped.
std::string Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "\r\n" and a lone "\r" both become a single "\n", so line counting needs to look for one
    // character only.
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  // Just one newline goes: a text ending in two keeps the first of them.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::atomic<int> g_safe_builds{0};

}  // namespace

// ---- Public surface ----

const std::string& JinjaTemplate::name() const { return tree_->name; }

Result<std::string> JinjaTemplate::Execute(const std::map<std::string, Any>& vars) const {
  // Declared outside the try block, because the handlers ask it for the line that was being
  // rendered.
  Renderer r(*tree_, vars);
  try {
    return r.Run();
  } catch (const Failure& f) {
    // Already complete, so it is passed on without a second prefix.
    return f.err;
  } catch (const ValueError& v) {
    return Error::New(Sprintf("template: %s:%d: %s", tree_->name, r.line(), v.msg));
  } catch (const std::bad_alloc&) {
    return Error::New(Sprintf("template: %s:%d: out of memory", tree_->name, r.line()));
  }
}

// Registers the built-in tags. Only names present here can be replaced later, as ReplaceStatement
// does not add new ones.
JinjaEnvironment::JinjaEnvironment() : statements_(std::make_unique<Statements>()) {
  auto& t = statements_->table;
  t["if"].builtin = Builtin::If;
  t["for"].builtin = Builtin::For;
  t["set"].builtin = Builtin::Set;
  t["include"].builtin = Builtin::Include;
  t["extends"].builtin = Builtin::Extends;
  t["import"].builtin = Builtin::Import;
  t["from"].builtin = Builtin::From;
}

JinjaEnvironment::~JinjaEnvironment() = default;

bool JinjaEnvironment::KnowsStatement(std::string_view keyword) const {
  return statements_->table.find(keyword) != statements_->table.end();
}

Error JinjaEnvironment::ReplaceStatement(std::string_view keyword, JinjaStatementParser parser) {
  auto it = statements_->table.find(keyword);
  if (it == statements_->table.end()) return Errorf("statement %q is not known", keyword);
  if (!parser) return Errorf("statement %q: the replacement is empty", keyword);
  // Parse reads the table without a lock, so replacing entries belongs to the set-up of an
  // environment, before it is shared.
  if (in_use_.load(std::memory_order_acquire)) {
    return Errorf("statement %q cannot be replaced: the environment is in use", keyword);
  }
  it->second = StatementEntry{Builtin::Custom, std::move(parser)};
  return nullptr;
}

Error JinjaEnvironment::DisableStatement(std::string_view keyword,
                                         std::function<Error(const JinjaTag&)> fail) {
  // Tested here because the wrapper below is never empty and would hide a missing callback from
  // ReplaceStatement.
  if (!fail) return Errorf("statement %q: the replacement is empty", keyword);
  return ReplaceStatement(keyword,
                          [fail = std::move(fail)](const JinjaTag& tag) -> Result<JinjaStatementRender> {
                            // The callback runs when the tag is parsed, so its error makes Parse
                            // fail.
                            if (Error err = fail(tag)) return err;
                            return JinjaStatementRender();
                          });
}

Result<JinjaTemplate> JinjaEnvironment::Parse(std::string_view templateName, std::string_view text) const {
  // Set before parsing and never cleared, so even a failed Parse closes the environment to further
  // changes.
  in_use_.store(true, std::memory_order_release);
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(templateName);
  // The lexer and parser hold views into this string, while the tree owns copies of what it needs
  // and may outlive it.
  const std::string src = Normalize(text);
  try {
    tree->body = Parser(tree->name, src, Lexer(src).Run(), *statements_).ParseTemplate();
  } catch (const Failure& f) {
    return f.err;
  } catch (const ValueError& v) {
    // Reached by values built during parsing, such as adjacent string literals that together
    // exceed the text limit. No line is known at this point.
    return Error::New(Sprintf("template: %s: %s", tree->name, v.msg));
  }
  return JinjaTemplate(std::move(tree));
}

Result<std::string> JinjaEnvironment::Render(std::string_view templateName, std::string_view text,
                                             const std::map<std::string, Any>& vars) const {
  // Parses anew on each call; a template used repeatedly can be parsed once and executed many
  // times.
  auto t = Parse(templateName, text);
  if (!t.ok()) return t.error();
  return t->Execute(vars);
}

namespace jinja_internal {

Error DisableTemplateReach(JinjaEnvironment& env) {
  for (const char* keyword : {"include", "extends", "from", "import"}) {
    if (!env.KnowsStatement(keyword)) continue;
    // Formatted now and captured by value, since the callback is kept in the environment and
    // called long after this loop.
    const std::string msg = Sprintf("keyword[%s] has been disabled", keyword);
    Error err = env.DisableStatement(keyword, [msg](const JinjaTag&) { return Error::New(msg); });
    if (err) return Errorf("init jinja env fail: %w", err);
  }
  return nullptr;
}

EnvironmentResult BuildSafeEnvironment() {
  // Only a counter that orders nothing else, so relaxed access is enough here and where it is
  // read.
  g_safe_builds.fetch_add(1, std::memory_order_relaxed);
  auto env = std::make_shared<JinjaEnvironment>();
  if (Error err = DisableTemplateReach(*env)) return err;
  // Handed out as const, so holders of the shared environment can parse and render but not replace
  // statements.
  return std::shared_ptr<const JinjaEnvironment>(std::move(env));
}

int SafeEnvironmentBuilds() { return g_safe_builds.load(std::memory_order_relaxed); }

EnvironmentResult OnceEnvironment::Get() {
  // Concurrent first callers wait for a single build. The outcome is stored whether it succeeded
  // or not, so a failed build is returned again and not retried.
  std::call_once(once_, [this] { result_.emplace(build_()); });
  return *result_;
}

}  // namespace jinja_internal

Result<std::shared_ptr<const JinjaEnvironment>> SafeJinjaEnvironment() {
  // Never destroyed, so that no exit-time destructor races late users.
  static auto* once = new jinja_internal::OnceEnvironment(&jinja_internal::BuildSafeEnvironment);
  return once->Get();
}

}  // namespace ravo
