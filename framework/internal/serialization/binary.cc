#include "ravo/framework/internal/serialization/binary.h"

#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "ravo/framework/internal/serialization/assign.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/platform/format.h"

namespace ravo::serialization {
namespace {

constexpr char kMagic[3] = {'R', 'V', 'B'};
// Strings at least this long are remembered, so that a repeat costs a
// reference instead of the bytes.
constexpr size_t kLongString = 4;
// String heads: back-reference, literal bytes, or a special form.
enum StringForm : uint64_t { kUUIDForm = 1 };

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of a UUID in its canonical lower-case text form; false for
// any other text.
bool PackUUID(std::string_view s, unsigned char out[16]) {
  if (s.size() != 36) return false;
  int n = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      continue;
    }
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[n++] = static_cast<unsigned char>(hi << 4 | lo);
    ++i;
  }
  return true;
}

std::string UnpackUUID(const unsigned char in[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[in[i] >> 4];
    s += digits[in[i] & 15];
  }
  return s;
}

enum TypeTag : uint8_t { kNamed = 1, kRef = 2, kList = 3, kMap = 4 };

Error UnknownType(const Type* t) { return Errorf("unknown type: %v", t ? t->String() : std::string("<nil>")); }

// A fingerprint of a record's exported field names, in order: a reader
// accepts a shape only if its own type has the same fields.
uint32_t ComputeFingerprint(const Type* t) {
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (const Field& f : t->Fields()) {
    if (!f.exported) continue;
    for (char c : f.name) mix(static_cast<unsigned char>(c));
    mix(0);
  }
  return h;
}

// Descriptors never change, so each thread keeps the fingerprints it has
// computed.
uint32_t Fingerprint(const Type* t) {
  thread_local std::unordered_map<const Type*, uint32_t> cache;
  auto [it, fresh] = cache.try_emplace(t, 0);
  if (fresh) it->second = ComputeFingerprint(t);
  return it->second;
}

size_t ExportedFields(const Type* t) {
  size_t n = 0;
  for (const Field& f : t->Fields()) n += f.exported ? 1 : 0;
  return n;
}

// Whether a value is its type's zero value, quickly for the common kinds.
bool IsZeroValue(const Type* t, const void* p) {
  const Type* u = t->Underlying();
  switch (u->kind()) {
    case Kind::String: return static_cast<const std::string*>(p)->empty();
    case Kind::Bool: return !*static_cast<const bool*>(p);
    case Kind::List:
    case Kind::Map:
      if (t->HasOwnJSON() || t->FormType()) break;
      return t->ops().len(p) == 0;
    case Kind::Pointer:
    case Kind::Optional: return t->ops().deref(const_cast<void*>(p)) == nullptr;
    case Kind::Interface:
      if (t == TypeOf<Any>()) return !static_cast<const Any*>(p)->has_value();
      break;
    default: break;
  }
  return t->IsZero(p);
}

// ---- writing ----

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Header() {
    out_.append(kMagic, sizeof kMagic);
    out_ += static_cast<char>(kBinaryVersion);
  }

  // A value at a position of any type.
  Error AnyValue(const Type* t, const void* p) {
    if (t == TypeOf<Any>()) {
      const Any& a = *static_cast<const Any*>(p);
      t = a.type();
      p = a.data();
    }
    if (!t) {
      out_ += '\0';
      return nullptr;
    }
    // References above a list or map are not kept at positions of any type:
    // the list or map itself is written.
    const Type* base = t;
    while (IsPointerKind(base)) base = base->Elem();
    if (base != t && !Named(base) && (base->kind() == Kind::List || base->kind() == Kind::Array ||
                                       base->kind() == Kind::Map)) {
      while (IsPointerKind(t)) {
        p = t->ops().deref(const_cast<void*>(p));
        if (!p) {
          out_ += '\0';
          return nullptr;
        }
        t = t->Elem();
      }
    }
    if (Error e = TypeRef(t)) return e;
    return Value(t, p);
  }

  // A value at a position of static type t.
  Error Value(const Type* t, const void* p) {
    if (t == TypeOf<Any>()) return AnyValue(t, p);
    if (const Type* form = t->FormType()) {
      Any f = Any::Zero(form);
      if (Error e = t->ops().to_form(p, f.mutable_data())) return e;
      // The form lives as long as the writer: its long strings stay keys of
      // strings_ after it has been written.
      forms_.push_back(f);
      return Value(form, f.data());
    }
    if (t->HasOwnJSON()) {
      std::string& text = texts_.emplace_back();  // kept for strings_ as the forms are
      if (Error e = t->ops().json_marshal(p, &text)) return e;
      return String(text);
    }
    ValueRef r(t->Underlying(), const_cast<void*>(p));
    switch (r.kind()) {
      case Kind::Bool: out_ += r.Bool() ? '\1' : '\0'; return nullptr;
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: {
        int64_t v = r.Int();
        Uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
        return nullptr;
      }
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
      case Kind::Uintptr: Uvarint(r.Uint()); return nullptr;
      case Kind::Float32: Fixed(*static_cast<const float*>(p)); return nullptr;
      case Kind::Float64: Fixed(*static_cast<const double*>(p)); return nullptr;
      case Kind::Complex64: {
        auto c = *static_cast<const std::complex<float>*>(p);
        Fixed(c.real());
        Fixed(c.imag());
        return nullptr;
      }
      case Kind::Complex128: {
        auto c = *static_cast<const std::complex<double>*>(p);
        Fixed(c.real());
        Fixed(c.imag());
        return nullptr;
      }
      case Kind::String: return String(r.Str());
      case Kind::List:
      case Kind::Array: {
        const Type* et = t->Elem();
        size_t n = t->ops().len(p);
        if (n && !t->ops().index) return Errorf("unsupported list element type: %s", t->String());
        Uvarint(n);
        for (size_t i = 0; i < n; ++i) {
          if (Error e = Value(et, t->ops().index(const_cast<void*>(p), i))) return e;
        }
        return nullptr;
      }
      case Kind::Map: {
        Uvarint(t->ops().len(p));
        struct Ctx {
          Writer* w;
          const Type* kt;
          const Type* vt;
          Error err;
        } ctx{this, t->Key(), t->Elem(), nullptr};
        t->ops().map_for_each(p, &ctx, [](void* c, const void* k, void* v) {
          auto* x = static_cast<Ctx*>(c);
          if (x->err) return;
          x->err = x->w->Value(x->kt, k);
          if (!x->err) x->err = x->w->Value(x->vt, v);
        });
        return ctx.err;
      }
      case Kind::Pointer:
      case Kind::Optional: {
        const void* q = t->ops().deref(const_cast<void*>(p));
        if (!q) {
          out_ += '\0';
          return nullptr;
        }
        // An object that two references share is written once; the reader
        // makes the second reference share it too. Every target written
        // gets the next number, optionals included (a reader may take an
        // optional at a position of any type for a reference), as the
        // reader counts them; only references are shared.
        // A reference to an object still being written (a cycle) has no
        // form: readers accept references to finished objects only.
        const uint32_t number = refs_written_;
        Ref* ref = nullptr;
        if (r.kind() == Kind::Pointer) {
          auto it = refs_.find(q);
          if (it != refs_.end() && it->second.type == t) {
            if (!it->second.done) return Errorf("cyclic reference in a value of type %s", t->String());
            Uvarint(uint64_t{it->second.number} + 2);
            return nullptr;
          }
          if (it == refs_.end()) ref = &refs_.emplace(q, Ref{t, number, false}).first->second;
        }
        ++refs_written_;
        out_ += '\1';
        if (Error e = Value(t->Elem(), q)) return e;
        if (ref) ref->done = true;
        return nullptr;
      }
      case Kind::Struct: return Record(t, p);
      case Kind::Interface:
        // Only "no value" has a form for interfaces other than the any type.
        if (t->IsZero(p)) {
          out_ += '\0';
          return nullptr;
        }
        return UnknownType(t);
      default:
        // Values the encoding has no form for are written as nothing when
        // they are zero.
        if (t->IsZero(p)) return nullptr;
        return UnknownType(t);
    }
  }

 private:
  static bool Named(const Type* t) { return NameOfType(t) != nullptr && t->IsNamed(); }

  Error Record(const Type* t, const void* p) {
    auto [it, fresh] = shapes_.try_emplace(t, static_cast<uint32_t>(shapes_.size()));
    Uvarint(it->second);
    if (fresh) Fixed(Fingerprint(t));
    // Presence bits, one per exported field, then the present fields.
    const size_t bitsAt = out_.size();
    size_t n = 0;
    for (const Field& f : t->Fields()) n += f.exported ? 1 : 0;
    out_.append((n + 7) / 8, '\0');
    size_t i = 0;
    for (const Field& f : t->Fields()) {
      if (!f.exported) continue;
      const void* fp = f.Get(p);
      const Type* ft = f.type();
      if (!IsZeroValue(ft, fp)) {
        out_[bitsAt + i / 8] = static_cast<char>(out_[bitsAt + i / 8] | (1 << (i % 8)));
        if (Error e = Value(ft, fp)) return e;
      }
      ++i;
    }
    return nullptr;
  }

  Error TypeRef(const Type* t) {
    auto it = types_.find(t);
    if (it != types_.end()) {
      Uvarint(it->second + 1);
      return nullptr;
    }
    const uint32_t id = static_cast<uint32_t>(types_.size());
    types_.emplace(t, id);
    Uvarint(id + 1);
    if (IsPointerKind(t)) {
      out_ += static_cast<char>(kRef);
      return TypeRef(t->Elem());
    }
    const bool composite = t->kind() == Kind::List || t->kind() == Kind::Array || t->kind() == Kind::Map;
    const std::string* name = NameOfType(t);
    if (name && (!composite || t->IsNamed() || t->HasOwnJSON() || t->FormType())) {
      out_ += static_cast<char>(kNamed);
      Uvarint(name->size());
      out_ += *name;
      return nullptr;
    }
    if (!composite) return UnknownType(t);
    if (t->kind() == Kind::Map) {
      out_ += static_cast<char>(kMap);
      if (Error e = TypeRef(t->Key())) return e;
      return TypeRef(t->Elem());
    }
    out_ += static_cast<char>(kList);
    return TypeRef(t->Elem());
  }

  void Uvarint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }

  template <typename F>
  void Fixed(F v) {
    char b[sizeof(F)];
    std::memcpy(b, &v, sizeof(F));
    out_.append(b, sizeof(F));  // little-endian on every platform this builds for
  }

  Error String(std::string_view s) {
    if (s.size() >= kLongString) {
      auto [it, fresh] = strings_.try_emplace(s, static_cast<uint32_t>(strings_.size()));
      if (!fresh) {
        Uvarint((uint64_t{it->second} << 1) | 1);
        return nullptr;
      }
    }
    unsigned char uuid[16];
    if (PackUUID(s, uuid)) {
      Uvarint(kUUIDForm << 2 | 2);
      out_.append(reinterpret_cast<const char*>(uuid), 16);
      return nullptr;
    }
    Uvarint(uint64_t{s.size()} << 2);
    out_.append(s);
    return nullptr;
  }

  std::string& out_;
  std::unordered_map<const Type*, uint32_t> types_;
  std::unordered_map<const Type*, uint32_t> shapes_;
  std::unordered_map<std::string_view, uint32_t> strings_;
  std::vector<Any> forms_;       // forms written so far (strings_ points into them)
  std::deque<std::string> texts_;  // JSON texts written so far, likewise
  struct Ref {
    const Type* type;
    uint32_t number;
    bool done;  // the object has been written in full
  };
  std::unordered_map<const void*, Ref> refs_;
  uint32_t refs_written_ = 0;
};

// ---- reading ----

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  // A value at a position of any type, into `out`.
  Error AnyValue(Any* out, int depth) {
    const Type* t = nullptr;
    if (Error e = TypeRef(&t, depth)) return e;
    if (!t) {
      out->Reset();
      return nullptr;
    }
    *out = Any::Zero(t);
    return Value(t, out->mutable_data(), depth);
  }

  // The concrete type at the top, read ahead so that a destination of that
  // very type can be filled in place.
  Error TopType(const Type** t) { return TypeRef(t, 0); }

  // A value of static type t into zero-initialised storage p.
  Error Value(const Type* t, void* p, int depth) {
    if (++depth > kMaxBinaryDepth) return Error::New("data nested too deeply");
    if (t == TypeOf<Any>()) return AnyValue(static_cast<Any*>(p), depth);
    if (const Type* form = t->FormType()) {
      Any f = Any::Zero(form);
      if (Error e = Value(form, f.mutable_data(), depth)) return e;
      if (Error e = t->ops().from_form(f.mutable_data(), p)) return Errorf("unmarshal type[%s] fail: %v", t->String(), e);
      return nullptr;
    }
    if (t->HasOwnJSON()) {
      std::string_view text;
      if (Error e = String(&text)) return e;
      if (Error e = t->ops().json_unmarshal(text, p)) return Errorf("unmarshal type[%s] fail: %v", t->String(), e);
      return nullptr;
    }
    ValueRef r(t->Underlying(), p);
    switch (r.kind()) {
      case Kind::Bool: {
        uint8_t b = 0;
        if (Error e = Byte(&b)) return e;
        if (b > 1) return Bad("invalid boolean");
        r.SetBool(b == 1);
        return nullptr;
      }
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: {
        uint64_t u = 0;
        if (Error e = Uvarint(&u)) return e;
        const auto v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
        if (r.OverflowInt(v)) return Errorf("unmarshal type[%s] fail: %v", t->String(), "number out of range");
        r.SetInt(v);
        return nullptr;
      }
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
      case Kind::Uintptr: {
        uint64_t u = 0;
        if (Error e = Uvarint(&u)) return e;
        if (r.OverflowUint(u)) return Errorf("unmarshal type[%s] fail: %v", t->String(), "number out of range");
        r.SetUint(u);
        return nullptr;
      }
      case Kind::Float32: return Fixed(static_cast<float*>(p));
      case Kind::Float64: return Fixed(static_cast<double*>(p));
      case Kind::Complex64: {
        float re = 0, im = 0;
        if (Error e = Fixed(&re)) return e;
        if (Error e = Fixed(&im)) return e;
        *static_cast<std::complex<float>*>(p) = {re, im};
        return nullptr;
      }
      case Kind::Complex128: {
        double re = 0, im = 0;
        if (Error e = Fixed(&re)) return e;
        if (Error e = Fixed(&im)) return e;
        *static_cast<std::complex<double>*>(p) = {re, im};
        return nullptr;
      }
      case Kind::String: {
        std::string_view s;
        if (Error e = String(&s)) return e;
        static_cast<std::string*>(p)->assign(s);
        return nullptr;
      }
      case Kind::List:
      case Kind::Array: return List(t, p, depth);
      case Kind::Map: return Map(t, p, depth);
      case Kind::Pointer:
      case Kind::Optional: {
        uint8_t b = 0;
        if (Error e = Byte(&b)) return e;
        if (b == 0) {
          t->ops().reset(p);
          return nullptr;
        }
        if (r.kind() == Kind::Pointer) {
          --i_;
          uint64_t k = 0;
          if (Error e = Uvarint(&k)) return e;
          if (k >= 2) {
            // Only finished objects may be shared, so hostile bytes cannot
            // make a cycle.
            if (k - 2 >= refs_.size() || refs_[k - 2].type() != t || !refsDone_[k - 2]) {
              return Bad("invalid shared reference");
            }
            t->Assign(p, refs_[k - 2].data());
            return nullptr;
          }
        } else if (b != 1) {
          return Bad("invalid reference");
        }
        if (!t->ops().alloc) return Errorf("unmarshal type[%s] fail: %v", t->String(), "cannot allocate");
        void* target = t->ops().alloc(p);
        // Optionals are counted but never shared.
        const size_t number = refs_.size();
        refs_.push_back(r.kind() == Kind::Pointer ? Any::FromPtr(t, p) : Any());
        refsDone_.push_back(false);
        if (Error e = Value(t->Elem(), target, depth)) return e;
        refsDone_[number] = true;
        return nullptr;
      }
      case Kind::Struct: return Record(t, p, depth);
      case Kind::Interface: {
        uint8_t b = 0;
        if (Error e = Byte(&b)) return e;
        if (b != 0) return Errorf("unmarshal type[%s] fail: %v", t->String(), "no form for this interface");
        return nullptr;
      }
      default: return nullptr;  // written as nothing (zero)
    }
  }

  bool AtEnd() const { return i_ == d_.size(); }

 private:
  struct Shape {
    uint32_t fingerprint;
    const Type* checked;  // the last type the fingerprint was checked against
  };

  Error Bad(const char* why) const { return Errorf("invalid binary record at offset %d: %s", i_, why); }
  Error Truncated() const { return Error::New("binary record is truncated"); }
  size_t Left() const { return d_.size() - i_; }

  Error Byte(uint8_t* b) {
    if (i_ >= d_.size()) return Truncated();
    *b = static_cast<uint8_t>(d_[i_++]);
    return nullptr;
  }

  Error Uvarint(uint64_t* v) {
    uint64_t x = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i_ >= d_.size()) return Truncated();
      auto b = static_cast<uint8_t>(d_[i_++]);
      if (shift == 63 && b > 1) return Bad("number too large");
      x |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) {
        *v = x;
        return nullptr;
      }
    }
    return Bad("number too large");
  }

  // A count of items that each take at least one byte.
  Error Count(uint64_t* n) {
    if (Error e = Uvarint(n)) return e;
    if (*n > Left()) return Bad("length beyond the data");
    return nullptr;
  }

  template <typename F>
  Error Fixed(F* v) {
    if (Left() < sizeof(F)) return Truncated();
    std::memcpy(v, d_.data() + i_, sizeof(F));
    i_ += sizeof(F);
    return nullptr;
  }

  Error String(std::string_view* s) {
    uint64_t h = 0;
    if (Error e = Uvarint(&h)) return e;
    if (h & 1) {
      if ((h >> 1) >= strings_.size()) return Bad("unknown string reference");
      *s = strings_[h >> 1];
      return nullptr;
    }
    if (h & 2) {
      const uint64_t form = h >> 2;
      if (form == kUUIDForm) {
        if (Left() < 16) return Truncated();
        owned_.push_back(UnpackUUID(reinterpret_cast<const unsigned char*>(d_.data() + i_)));
        i_ += 16;
      } else {
        return Bad("unknown string form");
      }
      strings_.push_back(owned_.back());
      *s = owned_.back();
      return nullptr;
    }
    const uint64_t n = h >> 2;
    if (n > Left()) return Bad("length beyond the data");
    *s = d_.substr(i_, n);
    i_ += n;
    if (n >= kLongString) strings_.push_back(*s);
    return nullptr;
  }

  Error TypeRef(const Type** t, int depth) {
    if (++depth > kMaxBinaryDepth) return Error::New("data nested too deeply");
    uint64_t k = 0;
    if (Error e = Uvarint(&k)) return e;
    if (k == 0) {
      *t = nullptr;
      return nullptr;
    }
    if (k - 1 < types_.size()) {
      *t = types_[k - 1];
      if (!*t) return Bad("type used inside its own definition");
      return nullptr;
    }
    if (k - 1 != types_.size()) return Bad("unknown type reference");
    const size_t slot = types_.size();
    types_.push_back(nullptr);
    uint8_t tag = 0;
    if (Error e = Byte(&tag)) return e;
    const Type* made = nullptr;
    switch (tag) {
      case kNamed: {
        uint64_t n = 0;
        if (Error e = Uvarint(&n)) return e;
        if (n > Left()) return Bad("length beyond the data");
        std::string name(d_.substr(i_, n));
        i_ += n;
        made = TypeByName(name);
        if (!made) return Errorf("unknown type: %s", name);
        break;
      }
      case kRef:
      case kList: {
        const Type* elem = nullptr;
        if (Error e = TypeRef(&elem, depth)) return e;
        if (!elem) return Bad("missing element type");
        made = tag == kRef ? Type::PointerTo(elem) : Type::ListOf(elem);
        if (!made) return Errorf("unknown type: %s", (tag == kRef ? "*" : "[]") + elem->String());
        break;
      }
      case kMap: {
        const Type* key = nullptr;
        const Type* value = nullptr;
        if (Error e = TypeRef(&key, depth)) return e;
        if (Error e = TypeRef(&value, depth)) return e;
        if (!key || !value) return Bad("missing map key or value type");
        made = Type::MapOf(key, value);
        if (!made) return Errorf("unknown type: %s", "map[" + key->String() + "]" + value->String());
        break;
      }
      default: return Bad("unknown type definition");
    }
    types_[slot] = made;
    *t = made;
    return nullptr;
  }

  Error List(const Type* t, void* p, int depth) {
    const Type* et = t->Elem();
    uint64_t n = 0;
    if (Error e = Count(&n)) return e;
    ValueRef list(t, p);
    size_t fill = n;
    if (t->kind() == Kind::List) {
      t->ops().resize(p, 0);
      t->ops().resize(p, n);
    } else {
      fill = std::min<size_t>(n, t->Len());  // a fixed-length array takes elements by position
    }
    if (fill && !t->ops().index) return Errorf("unmarshal slice[%s] fail: %v", et->String(), "unsupported element");
    for (size_t i = 0; i < fill; ++i) {
      if (Error e = Value(et, t->ops().index(p, i), depth)) return Errorf("unmarshal slice[%s] fail: %v", et->String(), e);
    }
    for (size_t i = fill; i < n; ++i) {
      Any drop = Any::Zero(et);
      if (Error e = Value(et, drop.mutable_data(), depth)) return Errorf("unmarshal slice[%s] fail: %v", et->String(), e);
    }
    return nullptr;
  }

  Error Map(const Type* t, void* p, int depth) {
    uint64_t n = 0;
    if (Error e = Count(&n)) return e;
    const Type* kt = t->Key();
    const Type* vt = t->Elem();
    for (uint64_t i = 0; i < n; ++i) {
      Any key = Any::Zero(kt);
      if (Error e = Value(kt, key.mutable_data(), depth)) {
        return Errorf("unmarshal map key[%v] to type[%s] fail: %v", i, kt->String(), e);
      }
      // A key met twice keeps the last value, decoded afresh.
      const bool seen = t->ops().map_find(p, key.data()) != nullptr;
      void* slot = t->ops().map_emplace(p, key.data());
      if (seen) ValueRef(vt, slot).SetZero();
      if (Error e = Value(vt, slot, depth)) return Errorf("unmarshal map value fail: %v", e);
    }
    return nullptr;
  }

  Error Record(const Type* t, void* p, int depth) {
    uint64_t s = 0;
    if (Error e = Uvarint(&s)) return e;
    if (s == shapes_.size()) {
      uint32_t fp = 0;
      if (Error e = Fixed(&fp)) return e;
      shapes_.push_back(Shape{fp, nullptr});
    } else if (s > shapes_.size()) {
      return Bad("unknown record shape");
    }
    Shape& shape = shapes_[s];
    if (shape.checked != t) {
      if (shape.fingerprint != Fingerprint(t)) {
        return Errorf("unmarshal type[%s] fail: %v", t->String(), "the record's fields differ from the ones written");
      }
      shape.checked = t;
    }
    const size_t n = ExportedFields(t);
    const size_t bytes = (n + 7) / 8;
    if (Left() < bytes) return Truncated();
    const std::string_view bits = d_.substr(i_, bytes);
    i_ += bytes;
    size_t i = 0;
    for (const Field& f : t->Fields()) {
      if (!f.exported) continue;
      if (static_cast<uint8_t>(bits[i / 8]) & (1 << (i % 8))) {
        if (Error e = Value(f.type(), f.Get(p), depth)) return Errorf("unmarshal map field[%v] fail: %v", f.name, e);
      }
      ++i;
    }
    if (n % 8 && static_cast<uint8_t>(bits[bytes - 1]) >> (n % 8)) return Bad("presence of a field that does not exist");
    return nullptr;
  }

  std::string_view d_;
  size_t i_ = 4;  // after the header
  std::vector<const Type*> types_;
  std::vector<Shape> shapes_;
  std::vector<std::string_view> strings_;
  std::vector<Any> refs_;            // every object read through a reference, in order
  std::vector<bool> refsDone_;       // whether each of them has been read in full
  std::deque<std::string> owned_;    // strings made while reading (stable addresses)
};

Error CheckHeader(std::string_view data) {
  if (data.size() < 4 || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
    return Error::New("not a binary checkpoint record (unknown format)");
  }
  const int version = static_cast<uint8_t>(data[3]);
  if (version == 0) return Error::New("not a binary checkpoint record (unknown format)");
  if (version > kBinaryVersion) {
    return Errorf("binary checkpoint record of version %d is newer than this build reads (up to %d)", version,
                  kBinaryVersion);
  }
  return nullptr;
}

}  // namespace

Result<std::string> MarshalBinary(const Any& v) {
  std::string out;
  out.reserve(512);
  Writer w(out);
  w.Header();
  if (Error e = w.AnyValue(v.type(), v.data())) return e;
  return out;
}

Error UnmarshalBinary(std::string_view data, ValueRef dst) {
  if (!dst.valid()) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  if (Error e = CheckHeader(data)) return Errorf("failed to unmarshal: %w", e);
  try {
    Reader r(data);
    const Type* top = nullptr;
    if (Error e = r.TopType(&top)) return Errorf("failed to unmarshal: %w", e);
    Error err;
    if (!top) {
      dst.SetZero();
    } else if (top == dst.type()) {
      // Filled in place: the common case of a record read into its own type.
      dst.SetZero();
      err = r.Value(top, dst.ptr(), 0);
    } else {
      Any v = Any::Zero(top);
      err = r.Value(top, v.mutable_data(), 0);
      if (!err && AssignInto(dst, v)) {
        return Errorf("failed to unmarshal: cannot assign %s to %s", top->String(), dst.type()->String());
      }
    }
    if (err) return Errorf("failed to unmarshal: %w", err);
    if (!r.AtEnd()) return Errorf("failed to unmarshal: %w", Error::New("trailing bytes after the record"));
    return nullptr;
  } catch (const std::exception& e) {
    return Errorf("failed to unmarshal: %w", Error::New(e.what()));
  }
}

}  // namespace ravo::serialization
