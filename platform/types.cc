/*
 * Answers kind queries, parses field tags, compares values through a type's operations, and keeps
 * the process-wide table that finds composite descriptors by kind, element and key. A structural
 * lookup first searches that table, then runs the noted describe functions, and finally has a
 * dynamic composite made and registered. Two locks are shared by these steps: the notes mutex is
 * taken first and the table mutex inside it, so code holding the table lock must not start a
 * lookup. The remaining helpers turn a compiler-printed signature into the package, name and text
 * of a named type.
 */
#include "ravo/platform/types.h"

#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace ravo {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Struct: return "struct";
    case Kind::Pointer: return "ptr";
    // Shares its name with Pointer, so the returned text cannot be mapped back to a single kind.
    case Kind::Optional: return "ptr";
    case Kind::Interface: return "interface";
    case Kind::Opaque: return "opaque";
  }
  return "invalid";
}

// These range tests rely on the declaration order of Kind: a new enumerator placed between the
// bounds would be counted as an integer.
bool IsSignedIntKind(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool IsUnsignedIntKind(Kind k) { return k >= Kind::Uint && k <= Kind::Uintptr; }
bool IsFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }
bool IsComplexKind(Kind k) { return k == Kind::Complex64 || k == Kind::Complex128; }

// Consumes one pair per pass. For json:"a,b" x:"1" and key x, the first pass removes the json
// pair, and the second skips the space and returns 1. A key present with an empty value yields an
// empty string, not nullopt.
std::optional<std::string> Field::Tag(std::string_view key) const {
  // Tags follow the conventional form: key:"value" pairs separated by spaces.
  std::string_view t(tag);
  while (!t.empty()) {
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    t.remove_prefix(i);
    i = 0;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"') ++i;
    // A malformed pair ends the search, so pairs after it are not found. The size test comes
    // before t[i + 1] is read.
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string_view name = t.substr(0, i);
    t.remove_prefix(i + 2);
    std::string value;
    i = 0;
    for (; i < t.size() && t[i] != '"'; ++i) {
      // The backslash is dropped and the next character kept as it is, so \" gives a quote without
      // ending the value, and \n gives the letter n.
      if (t[i] == '\\' && i + 1 < t.size()) ++i;
      value.push_back(t[i]);
    }
    if (i >= t.size()) break;
    t.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

Type::Type(const Init& init)
    : kind_(init.kind),
      text_(init.text),
      name_(init.name),
      pkg_(init.pkg),
      elem_(init.elem),
      key_(init.key),
      underlying_(init.underlying),
      len_(init.len),
      fields_(init.fields),
      implements_(init.implements),
      ops_(init.ops) {
  // A null source asks for a zero value; IsZero compares against this one instance.
  zero_ = ops_.make_heap(nullptr);
}

const Field* Type::FieldByName(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Implementation* Type::ImplementationOf(const Type* iface) const {
  if (iface == nullptr) return nullptr;
  for (const Implementation& i : implements_) {
    // Pointer comparison is enough because each type has one descriptor.
    if (i.iface() == iface) return &i;
  }
  return nullptr;
}

bool Type::IsZero(const void* p) const { return ops_.equal(p, zero_.get()); }

namespace {

struct StructureKey {
  Kind kind;
  const Type* elem;
  const Type* key;
  bool operator<(const StructureKey& o) const {
    return std::tie(kind, elem, key) < std::tie(o.kind, o.elem, o.key);
  }
};

struct StructureTable {
  std::shared_mutex mu;
  std::map<StructureKey, const Type*> types;
};

StructureTable& Table() {
  // Never destroyed: descriptors may be looked up while the process exits.
  static auto* table = new StructureTable();
  return *table;
}

const Type* Find(Kind kind, const Type* elem, const Type* key) {
  auto& t = Table();
  // The shared lock ends with this function, so Lookup can later take the exclusive lock through
  // RegisterStructure without deadlock.
  std::shared_lock lock(t.mu);
  auto it = t.types.find(StructureKey{kind, elem, key});
  return it == t.types.end() ? nullptr : it->second;
}

// Composites the program names, noted before main (NoteComposite) and
// described on the first lookup that misses.
struct Notes {
  std::recursive_mutex mu;  // guards fns and done; held while noted types are described
  std::vector<const Type* (*)()> fns;
  size_t done = 0;
};

// A function-local static is built on first use, so NoteComposite can run during static
// initialisation whatever the order of source files.
Notes& NoteList() {
  static auto* notes = new Notes();
  return *notes;
}

const Type* Lookup(Kind kind, const Type* elem, const Type* key) {
  if (!elem) return nullptr;
  if (const Type* t = Find(kind, elem, key)) return t;
  // One lookup at a time describes what was noted and, failing that, makes
  // the dynamic composite, so that two threads never make two descriptors of
  // one type.
  auto& notes = NoteList();
  // The mutex is recursive because a describe function may come back here on the same thread. The
  // loop advances done before each call, so a nested lookup goes on with the next function, and it
  // rereads the size to pick up functions noted meanwhile.
  std::lock_guard lock(notes.mu);
  while (notes.done < notes.fns.size()) notes.fns[notes.done++]();
  // Searches again because a noted function, or another thread that held the lock, may have added
  // the entry since the first search.
  if (const Type* t = Find(kind, elem, key)) return t;
  const Type* made = types_internal::MakeDynamicComposite(kind, elem, key);
  // A null result is not recorded, so the next lookup for the same parts tries again.
  if (made) types_internal::RegisterStructure(kind, elem, key, made);
  return made;
}

// Drops a leading "const " and trailing spaces of a compiler-printed name.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

const Type* Type::ListOf(const Type* elem) { return Lookup(Kind::List, elem, nullptr); }
// The value type goes in the element slot and the key type last, the reverse of this function's
// parameter order.
const Type* Type::MapOf(const Type* key, const Type* value) { return Lookup(Kind::Map, value, key); }
const Type* Type::PointerTo(const Type* elem) { return Lookup(Kind::Pointer, elem, nullptr); }

namespace types_internal {

void NoteComposite(const Type* (*describe)()) {
  auto& notes = NoteList();
  std::lock_guard lock(notes.mu);
  notes.fns.push_back(describe);
}

void RegisterStructure(Kind kind, const Type* elem, const Type* key, const Type* t) {
  auto& tab = Table();
  std::unique_lock lock(tab.mu);
  // emplace keeps an existing entry, so the first descriptor registered for a structure stays the
  // one found.
  tab.types.emplace(StructureKey{kind, elem, key}, t);
}

const Type* BuildType(Type::Init&& init) {
  // Descriptors live for the whole process.
  return new Type(init);
}

// Cuts out the text after "T = " up to a semicolon or closing square bracket outside nested
// brackets. From "[with T = ns::Name; ...]" it returns "ns::Name"; without the marker the whole
// input comes back.
std::string RawName(std::string_view pretty) {
  // g++: "... [with T = ns::Name; std::string = ...]"; clang++: "... [T = ns::Name]".
  size_t pos = pretty.find("T = ");
  if (pos == std::string_view::npos) return std::string(pretty);
  std::string_view rest = pretty.substr(pos + 4);
  int depth = 0;
  size_t end = 0;
  for (; end < rest.size(); ++end) {
    char c = rest[end];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == '}') --depth;
    // At depth zero this bracket closes the signature's own list; deeper, it belongs to the type,
    // as in "int [3]".
    if (c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ';' && depth == 0) break;
  }
  return std::string(Trim(rest.substr(0, end)));
}

// For "ravo::schema::Message" this gives package "ravo::schema", name "Message" and text
// "schema.Message". Separators inside template arguments are skipped, so "a::Box<b::C>" splits
// after "a".
void SetNamed(Type::Init& init, const std::string& raw) {
  // Split at the last "::" outside template arguments.
  int depth = 0;
  size_t split = std::string::npos;
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && raw[i + 1] == ':') split = i;
  }
  std::string pkg = split == std::string::npos ? "" : raw.substr(0, split);
  std::string name = split == std::string::npos ? raw : raw.substr(split + 2);
  // Anonymous namespaces carry no path of their own.
  for (std::string_view anon : {"(anonymous namespace)", "{anonymous}"}) {
    for (size_t p; (p = pkg.find(anon)) != std::string::npos;) {
      size_t len = anon.size();
      // One neighbouring "::" is erased too, the following one if present, else the preceding one:
      // "ns::{anonymous}" becomes "ns", and "{anonymous}::inner" becomes "inner".
      if (p + len + 1 < pkg.size() + 1 && pkg.compare(p + len, 2, "::") == 0) len += 2;
      else if (p >= 2 && pkg.compare(p - 2, 2, "::") == 0) p -= 2, len += 2;
      pkg.erase(p, len);
    }
  }
  init.pkg = pkg;
  init.name = name;
  size_t last = pkg.rfind("::");
  std::string short_pkg = last == std::string::npos ? pkg : pkg.substr(last + 2);
  init.text = short_pkg.empty() ? name : short_pkg + "." + name;
}

// Stops at the first differing field. Hidden fields count as well, and a record without fields
// always compares equal.
bool EqualRecord(const Type* t, const void* a, const void* b) {
  for (const auto& f : t->Fields()) {
    if (!f.type()->Equal(f.Get(a), f.Get(b))) return false;
  }
  return true;
}

}  // namespace types_internal
}  // namespace ravo
