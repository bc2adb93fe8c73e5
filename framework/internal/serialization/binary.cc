#include "ravo/framework/internal/serialization/binary.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ravo/framework/internal/serialization/assign.h"
#include "ravo/framework/internal/serialization/lookup_cache.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/platform/format.h"

namespace ravo::serialization {
namespace {

constexpr char kMagic[3] = {'R', 'V', 'B'};
// Strings at least this long are remembered, so that a repeat costs a
// reference instead of the bytes.
constexpr size_t kLongString = 4;
// A nested record is searched for the remembered strings at least this long
// (and for remembered IDs), which it then refers to instead of holding them.
constexpr size_t kMatchMin = 12;
// Nested records shorter than this are written as they are.
constexpr size_t kNestedMin = 64;
// Strings made of pieces may add up to this many bytes per byte of the
// record, plus a fixed allowance: pieces refer to strings read before, so
// without a bound a few bytes could make a string of any size.
constexpr size_t kPiecesPerByte = 16;
constexpr size_t kPiecesAllowance = size_t{1} << 20;
// String heads with the low bits 10: a special form.
enum StringForm : uint64_t { kUUIDForm = 0, kPiecesForm = 1 };
// Type definitions.
enum TypeTag : uint8_t { kNamed = 1, kRef = 2, kList = 3, kMap = 4, kHashed = 5 };

// The value of each byte as a lower-case hex digit; 16 for any other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 16;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// The length of the canonical text of a UUID.
constexpr size_t kUUIDText = 36;

// The 16 bytes of a UUID in its canonical lower-case text form; false for
// any other text (out may then be changed).
bool PackUUID(std::string_view s, unsigned char out[16]) {
  if (s.size() != kUUIDText) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  // Where the two digits of each byte start.
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  unsigned bad = 0;
  for (int k = 0; k < 16; ++k) {
    const unsigned hi = kHexValue[p[kAt[k]]], lo = kHexValue[p[kAt[k] + 1]];
    bad |= hi | lo;
    out[k] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return !(bad & 16);
}

// The eight lower-case hex digits of the four bytes in w, first byte first,
// worked out eight at a time: each byte of the result is a lane (the words
// are little-endian on every platform this builds for).
inline uint64_t HexOf4(uint32_t w) {
  constexpr uint64_t kLanes = 0x0101010101010101ull;
  uint64_t v = w;
  v = (v | (v << 16)) & 0x0000ffff0000ffffull;
  v = (v | (v << 8)) & 0x00ff00ff00ff00ffull;
  // The high digit of each byte, then its low digit.
  const uint64_t n = ((v >> 4) & 0x000f000f000f000full) | ((v & 0x000f000f000f000full) << 8);
  // The high bit of each lane that holds 10 or more.
  const uint64_t letters = ((n | 0x80 * kLanes) - 10 * kLanes) & 0x80 * kLanes;
  // 0..9 become '0'..'9', 10..15 'a'..'f'.
  return n + '0' * kLanes + (letters >> 7) * ('a' - '0' - 10);
}

// The canonical text of the UUID in `in`: 36 characters, in groups of
// 8-4-4-4-12 digits.
void UUIDText(const unsigned char in[16], char out[36]) {
  uint32_t w[4];
  std::memcpy(w, in, 16);
  char d[32];
  for (int i = 0; i < 4; ++i) {
    const uint64_t h = HexOf4(w[i]);
    std::memcpy(d + 8 * i, &h, 8);
  }
  std::memcpy(out, d, 8);
  out[8] = '-';
  std::memcpy(out + 9, d + 8, 4);
  out[13] = '-';
  std::memcpy(out + 14, d + 12, 4);
  out[18] = '-';
  std::memcpy(out + 19, d + 16, 4);
  out[23] = '-';
  std::memcpy(out + 24, d + 20, 12);
}

bool IsNestedRecord(std::string_view s) {
  return s.size() >= kNestedMin && std::memcmp(s.data(), kMagic, sizeof kMagic) == 0 &&
         static_cast<uint8_t>(s[3]) == kBinaryVersion;
}

Error UnknownType(const Type* t) { return Errorf("unknown type: %v", t ? t->String() : std::string("<nil>")); }

std::string Hex32(uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 15];
  return s;
}

// ---- coding plans ----
//
// How values of a type are coded, worked out once per type and kept for the
// life of the process: the writer and the reader follow the same plan, so
// they sort kinds into codings in one place.

enum class Op : uint8_t {
  Any,         // a value of any type: type reference, then the value
  Form,        // the stand-in record form (RecordForm)
  Json,        // the type's own JSON text, as a string
  Bool,
  Int,         // zigzag uvarint
  Uint,        // uvarint
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
  List,        // lists and fixed-length arrays
  Map,
  Ref,         // shared references: written once, shared again
  Optional,    // nullable values
  Record,      // presence bits, then the present fields
  Interface,   // interfaces other than the any type: only "no value"
  Other,       // no form: only the zero value, written as nothing
};

struct Plan;

struct FieldPlan {
  void* (*get)(void* record);
  const Plan* plan;
  const std::string* name;
  // Where the field lies in its record, found once; -1: ask get.
  ptrdiff_t offset = -1;
  // plan->op and plan->width, kept here for the loops over the fields.
  Op op = Op::Other;
  uint8_t width = 0;

  void* At(void* record) const { return offset >= 0 ? static_cast<char*>(record) + offset : get(record); }
};

struct Plan {
  const Type* type = nullptr;
  Op op = Op::Other;
  uint8_t width = 0;       // integers: bytes of storage
  const Plan* elem = nullptr;  // elements, map values, targets, the stand-in form
  const Plan* key = nullptr;   // map keys
  std::vector<FieldPlan> fields;  // records: the exported fields in order
  size_t presenceBytes = 0;
  uint8_t lastBits = 0xff;  // the bits of the last presence byte that stand for fields
  // A fingerprint of everything the coding of this type depends on (kinds,
  // and the field names of every record reached through its fields),
  // computed when first asked for.
  mutable std::atomic<bool> shaped{false};
  mutable uint32_t shape = 0;
  // How a writer defines this type when it is registered under a name: the
  // definition's bytes (see Writer::TypeRef), worked out when first needed.
  mutable std::atomic<bool> defined{false};
  mutable bool named = false;
  mutable std::string definition;
  // References: whether a position of any type holds what they finally
  // refer to instead (an unnamed list or map), worked out when first needed:
  // 0 not yet, 1 no, 2 yes.
  mutable std::atomic<uint8_t> drops{0};
  // The size of the last record written with a value of this type at its
  // top: the next one of that kind starts with room for about as much.
  mutable std::atomic<uint32_t> lastRecord{0};
};

Op OpOf(const Type* t) {
  if (t == TypeOf<Any>()) return Op::Any;
  if (t->FormType()) return Op::Form;
  if (t->HasOwnJSON()) return Op::Json;
  const Kind k = t->Underlying()->kind();
  if (IsSignedIntKind(k)) return Op::Int;
  if (IsUnsignedIntKind(k)) return Op::Uint;
  switch (k) {
    case Kind::Bool: return Op::Bool;
    case Kind::Float32: return Op::Float32;
    case Kind::Float64: return Op::Float64;
    case Kind::Complex64: return Op::Complex64;
    case Kind::Complex128: return Op::Complex128;
    case Kind::String: return Op::String;
    case Kind::List:
    case Kind::Array: return Op::List;
    case Kind::Map: return Op::Map;
    case Kind::Pointer: return Op::Ref;
    case Kind::Optional: return Op::Optional;
    case Kind::Struct: return Op::Record;
    case Kind::Interface: return Op::Interface;
    default: return Op::Other;
  }
}

class PlanTable {
 public:
  const Plan* Get(const Type* t) {
    std::lock_guard lock(mu_);
    return Build(t);
  }

  // The definition of a named type, or nullptr when `p`'s type is not
  // written by name. Computes the fingerprint first (it takes the lock).
  const std::string* Definition(const Plan* p) {
    if (!p->defined.load(std::memory_order_acquire)) {
      const uint32_t shape = Shape(p);
      std::lock_guard lock(mu_);
      if (!p->defined.load(std::memory_order_relaxed)) {
        const Type* t = p->type;
        const bool composite = t->kind() == Kind::List || t->kind() == Kind::Array || t->kind() == Kind::Map;
        const std::string* name = NameOfType(t);
        if (name && (!composite || t->IsNamed() || t->HasOwnJSON() || t->FormType())) {
          // A registered type travels as the hash of its name, or as the
          // name itself when another registered name has the same hash; then
          // the fingerprint of its coding, which a reader checks against its
          // own.
          std::string& d = p->definition;
          const uint32_t hash = NameHash(*name);
          if (TypeByNameHash(hash) == BaseType(t)) {
            d += static_cast<char>(kHashed);
            d.append(reinterpret_cast<const char*>(&hash), 4);
          } else {
            d += static_cast<char>(kNamed);
            for (uint64_t n = name->size(); ; n >>= 7) {
              d += static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
              if (n < 0x80) break;
            }
            d += *name;
          }
          d.append(reinterpret_cast<const char*>(&shape), 4);
          p->named = true;
        }
        p->defined.store(true, std::memory_order_release);
      }
    }
    return p->named ? &p->definition : nullptr;
  }

  // Whether the reference type of p is left out at positions of any type:
  // references above an unnamed list or map are, the list or map itself is
  // written.
  static bool DropsReferences(const Plan* p) {
    uint8_t d = p->drops.load(std::memory_order_relaxed);
    if (d == 0) {
      const Type* base = p->type;
      while (IsPointerKind(base)) base = base->Elem();
      const bool named = NameOfType(base) != nullptr && base->IsNamed();
      d = !named && (base->kind() == Kind::List || base->kind() == Kind::Array || base->kind() == Kind::Map) ? 2 : 1;
      p->drops.store(d, std::memory_order_relaxed);
    }
    return d == 2;
  }

  uint32_t Shape(const Plan* p) {
    if (p->shaped.load(std::memory_order_acquire)) return p->shape;
    std::lock_guard lock(mu_);
    if (!p->shaped.load(std::memory_order_relaxed)) {
      uint32_t h = 2166136261u;
      std::vector<const Plan*> open;
      MixShape(p, open, h);
      p->shape = h;
      p->shaped.store(true, std::memory_order_release);
    }
    return p->shape;
  }

 private:
  // REQUIRES: mu_ is held.
  Plan* Build(const Type* t) {
    auto [it, fresh] = plans_.try_emplace(t);
    if (!fresh) return it->second.get();
    it->second = std::make_unique<Plan>();
    Plan* p = it->second.get();  // stays put while the table grows
    p->type = t;
    p->op = OpOf(t);
    switch (p->op) {
      case Op::Form: p->elem = Build(t->FormType()); break;
      case Op::Int:
      case Op::Uint: p->width = static_cast<uint8_t>(t->Underlying()->ops().size); break;
      case Op::Map: p->key = Build(t->Key()); [[fallthrough]];
      case Op::List:
      case Op::Ref:
      case Op::Optional: p->elem = Build(t->Elem()); break;
      case Op::Record: {
        // Fields lie at fixed places in their records: found once in a
        // record made for it, they are reached without a call.
        Any probe = Any::Zero(t);
        char* base = static_cast<char*>(probe.mutable_data());
        for (const Field& f : t->Fields()) {
          if (!f.exported) continue;
          FieldPlan& fp = p->fields.emplace_back(FieldPlan{f.get, nullptr, &f.name});
          const ptrdiff_t at = base ? static_cast<char*>(f.get(base)) - base : -1;
          if (at >= 0 && static_cast<size_t>(at) < t->ops().size) fp.offset = at;
        }
        p->presenceBytes = (p->fields.size() + 7) / 8;
        if (p->fields.size() % 8) p->lastBits = static_cast<uint8_t>((1u << (p->fields.size() % 8)) - 1);
        for (size_t i = 0, j = 0; i < t->Fields().size(); ++i) {
          if (!t->Fields()[i].exported) continue;
          // A plan being built (a record that holds itself) has its op and
          // width already.
          FieldPlan& fp = p->fields[j++];
          fp.plan = Build(t->Fields()[i].type());
          fp.op = fp.plan->op;
          fp.width = fp.plan->width;
        }
        break;
      }
      default: break;
    }
    return p;
  }

  static void Mix(uint32_t& h, uint8_t b) {
    h ^= b;
    h *= 16777619u;
  }

  // Records met again on the way down (a type that refers to itself) are
  // mixed in as their depth.
  static void MixShape(const Plan* p, std::vector<const Plan*>& open, uint32_t& h) {
    Mix(h, static_cast<uint8_t>(p->op));
    switch (p->op) {
      case Op::Record: {
        auto at = std::find(open.begin(), open.end(), p);
        if (at != open.end()) {
          Mix(h, 0xff);
          Mix(h, static_cast<uint8_t>(at - open.begin()));
          return;
        }
        open.push_back(p);
        Mix(h, static_cast<uint8_t>(p->fields.size()));
        for (const FieldPlan& f : p->fields) {
          for (char c : *f.name) Mix(h, static_cast<uint8_t>(c));
          Mix(h, 0);
          MixShape(f.plan, open, h);
        }
        open.pop_back();
        return;
      }
      case Op::Map: MixShape(p->key, open, h); [[fallthrough]];
      case Op::List:
      case Op::Ref:
      case Op::Optional:
      case Op::Form: MixShape(p->elem, open, h); return;
      default: return;
    }
  }

  std::mutex mu_;
  std::unordered_map<const Type*, std::unique_ptr<Plan>> plans_;
};

PlanTable& Plans() {
  // Never destroyed: records may be coded while the process exits.
  static auto* table = new PlanTable();
  return *table;
}

// The plans looked up are kept in a small direct-mapped cache shared by all
// threads; descriptors and plans live as long as the process.
const Plan* PlanOf(const Type* t) {
  constinit static SharedLookupCache<2, 256> cache;  // type, plan
  const size_t i = reinterpret_cast<uintptr_t>(t) >> 4;
  SharedLookupCache<2, 256>::Entry e;
  if (cache.Get(i, &e) && e[0] == CacheWord(t)) return CachePointer<Plan>(e[1]);
  const Plan* plan = Plans().Get(t);
  cache.Put(i, {CacheWord(t), CacheWord(plan)});
  return plan;
}

// The plan of the type registered under the name with this hash; nullptr
// when there is none. The answers are remembered until the next
// registration.
const Plan* PlanByNameHash(uint32_t hash) {
  constinit static SharedLookupCache<3, 64> cache;  // registration count, hash, plan
  const uint64_t count = RegistrationCount();
  const size_t i = hash ^ hash >> 16;
  SharedLookupCache<3, 64>::Entry e;
  if (cache.Get(i, &e) && e[2] && e[1] == hash && e[0] == count) return CachePointer<Plan>(e[2]);
  const Type* t = TypeByNameHash(hash);
  if (!t) return nullptr;
  const Plan* plan = PlanOf(t);
  cache.Put(i, {count, hash, CacheWord(plan)});
  return plan;
}

// The reference (kRef), list (kList) or map (kMap) type made of these
// types, or nullptr. Descriptors found by structure stay the same for the
// life of the process, so the answers are remembered.
const Type* Composite(uint8_t tag, const Type* elem, const Type* key) {
  constinit static SharedLookupCache<4, 64> cache;  // tag, elem, key, made
  const uint64_t h = (reinterpret_cast<uintptr_t>(elem) ^ reinterpret_cast<uintptr_t>(key) * 31 ^ tag) *
                     0x9E3779B97F4A7C15ull;
  const size_t i = h >> 58;
  SharedLookupCache<4, 64>::Entry e;
  if (cache.Get(i, &e) && e[3] && e[0] == tag && e[1] == CacheWord(elem) && e[2] == CacheWord(key)) {
    return CachePointer<Type>(e[3]);
  }
  const Type* made = tag == kRef ? Type::PointerTo(elem) : tag == kList ? Type::ListOf(elem) : Type::MapOf(key, elem);
  if (made) cache.Put(i, {tag, CacheWord(elem), CacheWord(key), CacheWord(made)});
  return made;
}

// Integers of 1, 2, 4 or 8 bytes, signed (S) or unsigned.
template <bool S>
struct Ints {
  using I8 = std::conditional_t<S, int8_t, uint8_t>;
  using I16 = std::conditional_t<S, int16_t, uint16_t>;
  using I32 = std::conditional_t<S, int32_t, uint32_t>;
  using I64 = std::conditional_t<S, int64_t, uint64_t>;

  static I64 Load(const void* p, int width) {
    switch (width) {
      case 1: return *static_cast<const I8*>(p);
      case 2: return *static_cast<const I16*>(p);
      case 4: return *static_cast<const I32*>(p);
      default: return *static_cast<const I64*>(p);
    }
  }

  static void Store(void* p, int width, I64 v) {
    switch (width) {
      case 1: *static_cast<I8*>(p) = static_cast<I8>(v); break;
      case 2: *static_cast<I16*>(p) = static_cast<I16>(v); break;
      case 4: *static_cast<I32*>(p) = static_cast<I32>(v); break;
      default: *static_cast<I64*>(p) = v; break;
    }
  }
};

int64_t LoadInt(const void* p, int width) { return Ints<true>::Load(p, width); }
uint64_t LoadUint(const void* p, int width) { return Ints<false>::Load(p, width); }

// Whether a value is its type's zero value, quickly for the common kinds.
bool IsZeroValue(const Plan* pl, const void* p) {
  switch (pl->op) {
    case Op::String: return static_cast<const std::string*>(p)->empty();
    case Op::Bool: return !*static_cast<const bool*>(p);
    case Op::Int: return LoadInt(p, pl->width) == 0;
    case Op::Uint: return LoadUint(p, pl->width) == 0;
    case Op::Float64: return *static_cast<const double*>(p) == 0;
    case Op::List:
      if (pl->type->kind() == Kind::Array) break;  // zero when every element is
      return pl->type->ops().len(p) == 0;
    case Op::Map: return pl->type->ops().len(p) == 0;
    case Op::Ref:
    case Op::Optional: return pl->type->ops().deref(const_cast<void*>(p)) == nullptr;
    case Op::Any: return !static_cast<const Any*>(p)->has_value();
    default: break;
  }
  return pl->type->IsZero(p);
}

// ---- scratch tables ----

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Every byte of a text of at most 16 bytes, in two words: the first and the
// last 8 bytes, overlapping (or the first and last 4, or the bytes one by
// one, for shorter texts). For longer texts the words are their ends.
struct Ends {
  uint64_t head = 0, tail = 0;
};

inline Ends EndsOf(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  if (n >= 8) return {Load64(p), Load64(p + n - 8)};
  if (n >= 4) return {Load32(p), Load32(p + n - 4)};
  Ends e;
  if (n > 0) e.head = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
                      uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
  return e;
}

// A small open-addressing hash map for the per-record tables. Slots carry
// the number of the record that filled them, so clearing between records
// costs nothing.
template <typename K, typename V, typename Hash>
class FlatMap {
 public:
  // The value of k, with v inserted when k was absent; second: inserted.
  [[gnu::always_inline]] std::pair<V*, bool> Insert(const K& k, const V& v) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash{}(k) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.stamp != stamp_) {
        s = Slot{k, v, stamp_};
        ++size_;
        return {&s.value, true};
      }
      if (s.key == k) return {&s.value, false};
    }
  }

  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }

  void Clear() {
    if (size_ == 0) return;
    size_ = 0;
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    K key{};
    V value{};
    uint32_t stamp = 0;
  };

  [[gnu::noinline]] void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const uint32_t oldStamp = stamp_;
    slots_.resize(std::max<size_t>(64, old.size() * 2));
    stamp_ = 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.stamp == oldStamp) Insert(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  uint32_t stamp_ = 1;
  size_t size_ = 0;
};

struct PtrHash {
  size_t operator()(const void* p) const {
    const uint64_t h = (reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32);
  }
};

// The strings a writer has remembered, by their text, each with its number.
// Probes look at a dense array of tags (the record's stamp and a check word
// of the string's hash), so a miss touches one cache line and a hit one
// more; texts of up to 16 bytes are compared as two words.
class StringTable {
 public:
  // The number of s, with `number` given to it when it was absent; second:
  // inserted.
  [[gnu::always_inline]] std::pair<uint32_t, bool> Insert(std::string_view s, uint32_t number) {
    if ((size_ + 1) * 2 > tags_.size()) Grow();
    const Ends e = EndsOf(s);
    const uint64_t h = (e.head ^ ((e.tail + s.size()) * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    // The slot from the high half; the check word from the low one.
    const uint64_t tag = uint64_t{stamp_} << 32 | static_cast<uint32_t>(h);
    for (size_t i = static_cast<size_t>(h >> 32) & mask_;; i = (i + 1) & mask_) {
      if (tags_[i] >> 32 != stamp_) {
        tags_[i] = tag;
        entries_[i] = Entry{s.data(), static_cast<uint32_t>(s.size()), number};
        ++size_;
        return {number, true};
      }
      if (tags_[i] == tag && entries_[i].size == s.size() && Same(entries_[i].data, s, e)) {
        return {entries_[i].number, false};
      }
    }
  }

  size_t size() const { return size_; }
  size_t capacity() const { return tags_.size(); }

  void Clear() {
    if (size_ == 0) return;
    size_ = 0;
    if (++stamp_ == 0) {
      std::fill(tags_.begin(), tags_.end(), 0);
      stamp_ = 1;
    }
  }

 private:
  struct Entry {
    const char* data = nullptr;
    uint32_t size = 0;
    uint32_t number = 0;
  };

  // Whether the text at `data` (of s's size) is s, whose ends are e.
  static bool Same(const char* data, std::string_view s, const Ends& e) {
    if (s.size() <= 16) {
      const Ends d = EndsOf(std::string_view(data, s.size()));
      return d.head == e.head && d.tail == e.tail;
    }
    return std::memcmp(data, s.data(), s.size()) == 0;
  }

  [[gnu::noinline]] void Grow() {
    std::vector<uint64_t> oldTags;
    std::vector<Entry> oldEntries;
    oldTags.swap(tags_);
    oldEntries.swap(entries_);
    const uint32_t oldStamp = stamp_;
    const size_t n = std::max<size_t>(64, oldTags.size() * 2);
    tags_.assign(n, 0);
    entries_.resize(n);
    mask_ = n - 1;
    stamp_ = 1;
    size_ = 0;
    for (size_t i = 0; i < oldTags.size(); ++i) {
      if (oldTags[i] >> 32 == oldStamp) Insert(std::string_view(oldEntries[i].data, oldEntries[i].size), oldEntries[i].number);
    }
  }

  std::vector<uint64_t> tags_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
  uint32_t stamp_ = 1;
  size_t size_ = 0;
};

// Tables kept between records, so that coding a record does not allocate
// them afresh. They wait in a small process-wide pool rather than one set per
// thread: a process whose thousand threads each coded once keeps a few sets
// per core, not a thousand. A record coded while another one is (a stand-in
// form that codes one, say) takes tables of its own.
//
// Each slot of the pool holds one set or none and is taken and filled with
// one atomic step. A thread looks first at the two slots of the core it runs
// on, then at the next core's, so threads on different cores seldom meet on
// a slot; tables that find every slot it looks at full are freed.
template <typename T>
class Scratch {
 public:
  Scratch() : t_(Take()) {}
  ~Scratch() {
    if (!t_->Clear() || !Give(t_)) delete t_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator*() const { return *t_; }

 private:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kPerCore = 2;
  static constexpr size_t kLooks = 4;
  struct alignas(64) Slot {
    std::atomic<T*> tables{nullptr};
  };
  // Never destroyed: records may be coded while the process exits.
  inline static Slot slots_[kSlots];

  static size_t Home() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<size_t>(cpu) * kPerCore % kSlots;
  }

  static T* Take() {
    const size_t home = Home();
    for (size_t i = 0; i < kLooks; ++i) {
      std::atomic<T*>& slot = slots_[(home + i) % kSlots].tables;
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (T* t = slot.exchange(nullptr, std::memory_order_acquire)) return t;
    }
    return new T();
  }

  // False when no slot looked at was free.
  static bool Give(T* t) {
    const size_t home = Home();
    for (size_t i = 0; i < kLooks; ++i) {
      std::atomic<T*>& slot = slots_[(home + i) % kSlots].tables;
      T* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, t, std::memory_order_release, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  T* t_;
};

// Tables that grew past this many entries are dropped instead of kept.
constexpr size_t kKeepEntries = 4096;

// A zero value of a type known at run time that lives only while one value
// is coded (a stand-in form, say): made in place when it is small enough,
// so that it costs no allocation.
class TempValue {
 public:
  explicit TempValue(const Type* t) : t_(t) {
    const TypeOps& ops = t->ops();
    if (ops.size <= sizeof buf_ && ops.align <= alignof(std::max_align_t)) {
      t->Construct(buf_);
      p_ = buf_;
    } else {
      heap_ = Any::Zero(t);
      p_ = heap_.mutable_data();
    }
  }
  ~TempValue() {
    if (p_ == buf_) t_->Destroy(buf_);
  }
  TempValue(const TempValue&) = delete;
  TempValue& operator=(const TempValue&) = delete;
  void* data() const { return p_; }

 private:
  const Type* t_;
  void* p_ = nullptr;
  Any heap_;
  alignas(std::max_align_t) unsigned char buf_[96];
};

// Answers of the process-wide plan lookups that one set of coding tables
// has asked for, kept with the tables across records: a set is used by one
// coder at a time, so the answers are read without the shared caches'
// synchronisation. Direct-mapped: an entry replaces the one it meets.
template <typename K, typename V, size_t N = 32>
class TableMemo {
 public:
  const V* Find(const K& k, size_t h) const {
    const Entry& e = entries_[h % N];
    return e.used && e.key == k ? &e.value : nullptr;
  }
  void Put(const K& k, size_t h, const V& v) { entries_[h % N] = Entry{k, v, true}; }

 private:
  struct Entry {
    K key{};
    V value{};
    bool used = false;
  };
  Entry entries_[N];
};

// ---- writing ----

struct Candidate {
  std::string_view text;  // the bytes to look for
  uint32_t number;        // the remembered string
  bool uuid;              // text is the 16 bytes of an ID
  unsigned char packed[16];
};

struct WriterTables {
  struct Ref {
    const Type* type;
    uint32_t number;
  };
  FlatMap<const Type*, uint32_t, PtrHash> types;
  TableMemo<const Type*, const Plan*> plans;  // PlanOf, kept across records
  StringTable strings;
  FlatMap<const void*, Ref, PtrHash> refs;
  std::vector<uint8_t> done;  // by number: the object has been written in full
  std::vector<Candidate> candidates;  // the texts of IDs are set where they are searched
  // Values made while writing (stand-in forms, JSON texts) live until the
  // record is done: the tables refer to them by address.
  std::deque<TempValue> forms;
  std::deque<std::string> texts;
  // The search of a nested record for remembered strings (Writer::Pieces):
  // its index of the candidates and the pieces found, kept with the tables
  // so that a search does not allocate them afresh.
  static constexpr uint32_t kStride = 4;
  struct IndexSlot {
    uint64_t word = 0;  // 8 bytes of c's text, at offset
    const Candidate* c = nullptr;
    uint32_t offset = 0;
  };
  std::vector<IndexSlot> index;
  struct PieceAt {
    size_t at, len;
    uint64_t head;
  };
  std::vector<PieceAt> pieces;

  bool Clear() {
    const bool keep = strings.capacity() <= kKeepEntries && refs.capacity() <= kKeepEntries;
    types.Clear();
    strings.Clear();
    refs.Clear();
    done.clear();
    candidates.clear();
    forms.clear();
    texts.clear();
    return keep;
  }
};

// The bytes of a record being written, in a string grown ahead of them, so
// that storing a byte takes no call.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), n_(s.size()) { Grow(0); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  [[gnu::always_inline]] void Put(char c) {
    if (n_ == cap_) Grow(1);
    d_[n_++] = c;
  }
  [[gnu::always_inline]] void Append(const char* p, size_t n) {
    if (cap_ - n_ < n) Grow(n);
    if (n) std::memcpy(d_ + n_, p, n);
    n_ += n;
  }
  void Append(std::string_view v) { Append(v.data(), v.size()); }
  // Room for n bytes written later; returns where they start.
  size_t Skip(size_t n) {
    if (cap_ - n_ < n) Grow(n);
    const size_t at = n_;
    n_ += n;
    return at;
  }
  size_t size() const { return n_; }
  char& operator[](size_t i) { return d_[i]; }
  void Finish() { s_.resize(n_); }

 private:
  [[gnu::noinline]] void Grow(size_t need) {
    s_.resize(std::max({s_.capacity(), n_ + need, 2 * cap_}));
    d_ = s_.data();
    cap_ = s_.size();
  }

  std::string& s_;
  char* d_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

class Writer {
 public:
  Writer(std::string& out, WriterTables& t) : out_(out), t_(t) {}

  // Sets the record's final length; call once, when it is written.
  void Finish() { out_.Finish(); }

  void Header() {
    out_.Append(kMagic, sizeof kMagic);
    out_.Put(static_cast<char>(kBinaryVersion));
  }

  // Why writing stopped, after a call that returned false.
  const Error& error() const { return err_; }

  // A value at a position of any type.
  bool AnyValue(const Type* t, const void* p) {
    if (!t) {
      out_.Put('\0');
      return true;
    }
    // References above a list or map are not kept at positions of any type:
    // the list or map itself is written.
    const Plan* pl = PlanFor(t);
    if (IsPointerKind(t) && PlanTable::DropsReferences(pl)) {
      while (IsPointerKind(t)) {
        p = t->ops().deref(const_cast<void*>(p));
        if (!p) {
          out_.Put('\0');
          return true;
        }
        t = t->Elem();
      }
      pl = PlanFor(t);
    }
    if (!TypeRef(t)) return false;
    return Value(pl, p);
  }

  // A value at a position whose plan is pl.
  bool Value(const Plan* pl, const void* p) {
    const Type* t = pl->type;
    switch (pl->op) {
      case Op::Any: {
        const Any& a = *static_cast<const Any*>(p);
        return AnyValue(a.type(), a.data());
      }
      case Op::Form: {
        TempValue& f = t_.forms.emplace_back(pl->elem->type);
        if (Error e = t->ops().to_form(p, f.data())) return Set(std::move(e));
        return Value(pl->elem, f.data());
      }
      case Op::Json: {
        std::string& text = t_.texts.emplace_back();
        if (Error e = t->ops().json_marshal(p, &text)) return Set(std::move(e));
        String(text);
        return true;
      }
      case Op::Bool: out_.Put(*static_cast<const bool*>(p) ? '\1' : '\0'); return true;
      case Op::Int: {
        const int64_t v = LoadInt(p, pl->width);
        Uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
        return true;
      }
      case Op::Uint: Uvarint(LoadUint(p, pl->width)); return true;
      case Op::Float32: Fixed(*static_cast<const float*>(p)); return true;
      case Op::Float64: Fixed(*static_cast<const double*>(p)); return true;
      case Op::Complex64: {
        auto c = *static_cast<const std::complex<float>*>(p);
        Fixed(c.real());
        Fixed(c.imag());
        return true;
      }
      case Op::Complex128: {
        auto c = *static_cast<const std::complex<double>*>(p);
        Fixed(c.real());
        Fixed(c.imag());
        return true;
      }
      case Op::String: String(*static_cast<const std::string*>(p)); return true;
      case Op::List: {
        const size_t n = t->ops().len(p);
        if (n && !t->ops().index) return Set(Errorf("unsupported list element type: %s", t->String()));
        Uvarint(n);
        for (size_t i = 0; i < n; ++i) {
          if (!Value(pl->elem, t->ops().index(const_cast<void*>(p), i))) return false;
        }
        return true;
      }
      case Op::Map: {
        Uvarint(t->ops().len(p));
        struct Ctx {
          Writer* w;
          const Plan* pl;
          bool ok;
        } ctx{this, pl, true};
        t->ops().map_for_each(p, &ctx, [](void* c, const void* k, void* v) {
          auto* x = static_cast<Ctx*>(c);
          if (!x->ok) return;
          x->ok = x->w->Value(x->pl->key, k) && x->w->Value(x->pl->elem, v);
        });
        return ctx.ok;
      }
      case Op::Ref:
      case Op::Optional: {
        const void* q = t->ops().deref(const_cast<void*>(p));
        if (!q) {
          out_.Put('\0');
          return true;
        }
        // An object that two references share is written once; the reader
        // makes the second reference share it too. Every target written
        // gets the next number, optionals included (a reader may take an
        // optional at a position of any type for a reference), as the
        // reader counts them; only references are shared.
        // A reference to an object still being written (a cycle) has no
        // form: readers accept references to finished objects only.
        const uint32_t number = refsWritten_;
        bool shareable = false;
        if (pl->op == Op::Ref) {
          auto [r, fresh] = t_.refs.Insert(q, WriterTables::Ref{t, number});
          if (!fresh && r->type == t) {
            if (!t_.done[r->number]) return Set(Errorf("cyclic reference in a value of type %s", t->String()));
            Uvarint(uint64_t{r->number} + 2);
            return true;
          }
          shareable = fresh;
        }
        ++refsWritten_;
        t_.done.push_back(0);
        out_.Put('\1');
        if (!Value(pl->elem, q)) return false;
        if (shareable) t_.done[number] = 1;
        return true;
      }
      case Op::Record: return Record(pl, p);
      case Op::Interface:
        // Only "no value" has a form for interfaces other than the any type.
        if (t->IsZero(p)) {
          out_.Put('\0');
          return true;
        }
        return Set(UnknownType(t));
      case Op::Other:
        // Values the encoding has no form for are written as nothing when
        // they are zero.
        if (t->IsZero(p)) return true;
        return Set(UnknownType(t));
    }
    return Set(UnknownType(t));
  }

 private:
  const Plan* PlanFor(const Type* t) {
    const size_t h = reinterpret_cast<uintptr_t>(t) >> 4;
    if (const Plan* const* known = t_.plans.Find(t, h)) return *known;
    const Plan* plan = PlanOf(t);
    t_.plans.Put(t, h, plan);
    return plan;
  }

  // Errors are kept in err_; the writing functions return false once one is
  // made, so that only a flag passes back through every level.
  [[gnu::cold, gnu::noinline]] bool Set(Error e) {
    err_ = std::move(e);
    return false;
  }

  bool Record(const Plan* pl, const void* p) {
    // Presence bits, one per exported field, then the present fields. The
    // bits of each 8 fields are gathered and stored when they are known.
    size_t bitsAt = out_.Skip(pl->presenceBytes);
    unsigned bits = 0, bit = 1;
    for (const FieldPlan& f : pl->fields) {
      const void* fp = f.At(const_cast<void*>(p));
      bool present = true;
      // The common kinds are tested for zero and written in one step.
      switch (f.op) {
        case Op::String: {
          const auto& text = *static_cast<const std::string*>(fp);
          present = !text.empty();
          if (present) String(text);
          break;
        }
        case Op::Bool:
          present = *static_cast<const bool*>(fp);
          if (present) out_.Put('\1');
          break;
        case Op::Int: {
          const int64_t v = LoadInt(fp, f.width);
          present = v != 0;
          if (present) Uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
          break;
        }
        case Op::Uint: {
          const uint64_t v = LoadUint(fp, f.width);
          present = v != 0;
          if (present) Uvarint(v);
          break;
        }
        default:
          present = !IsZeroValue(f.plan, fp);
          if (present && !Value(f.plan, fp)) return false;
          break;
      }
      if (present) bits |= bit;
      bit <<= 1;
      if (bit == 0x100) {
        out_[bitsAt++] = static_cast<char>(bits);
        bits = 0;
        bit = 1;
      }
    }
    if (bit != 1) out_[bitsAt] = static_cast<char>(bits);
    return true;
  }

  bool TypeRef(const Type* t) {
    auto [id, fresh] = t_.types.Insert(t, static_cast<uint32_t>(t_.types.size()));
    Uvarint(uint64_t{*id} + 1);
    if (!fresh) return true;
    if (IsPointerKind(t)) {
      out_.Put(static_cast<char>(kRef));
      return TypeRef(t->Elem());
    }
    if (const std::string* def = Plans().Definition(PlanFor(t))) {
      out_.Append(*def);
      return true;
    }
    if (t->kind() != Kind::List && t->kind() != Kind::Array && t->kind() != Kind::Map) return Set(UnknownType(t));
    if (t->kind() == Kind::Map) {
      out_.Put(static_cast<char>(kMap));
      if (!TypeRef(t->Key())) return false;
      return TypeRef(t->Elem());
    }
    out_.Put(static_cast<char>(kList));
    return TypeRef(t->Elem());
  }

  [[gnu::always_inline]] void Uvarint(uint64_t v) {
    if (v < 0x80) {  // most numbers take one byte
      out_.Put(static_cast<char>(v));
      return;
    }
    LongUvarint(v);
  }

  [[gnu::noinline]] void LongUvarint(uint64_t v) {
    char b[10];
    size_t n = 0;
    while (v >= 0x80) {
      b[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out_.Append(b, n);
  }

  template <typename F>
  void Fixed(F v) {
    char b[sizeof(F)];
    std::memcpy(b, &v, sizeof(F));
    out_.Append(b, sizeof(F));  // little-endian on every platform this builds for
  }

  // Inlined where it is used: most fields of records are strings.
  [[gnu::always_inline]] void String(std::string_view s) {
    if (s.size() >= kLongString) {
      const auto [number, fresh] = t_.strings.Insert(s, static_cast<uint32_t>(t_.strings.size()));
      if (!fresh) {
        Uvarint((uint64_t{number} << 1) | 1);
        return;
      }
      if (s.size() == kUUIDText && UUID(s, number)) return;
      if (IsNestedRecord(s) && Pieces(s)) return;
      if (s.size() >= kMatchMin) t_.candidates.push_back(Candidate{s, number, false, {}});
    }
    Uvarint(uint64_t{s.size()} << 2);
    out_.Append(s);
  }

  // The string s, remembered as `number`, as the 16 bytes of a UUID; false
  // when it is not one. Out of line, as the rest of the string writer is
  // worth inlining and this is not.
  [[gnu::noinline]] bool UUID(std::string_view s, uint32_t number) {
    unsigned char uuid[16];
    if (!PackUUID(s, uuid)) return false;
    Uvarint(kUUIDForm << 2 | 2);
    out_.Append(reinterpret_cast<const char*>(uuid), 16);
    Candidate& c = t_.candidates.emplace_back(Candidate{{}, number, true, {}});
    std::memcpy(c.packed, uuid, 16);
    return true;
  }

  // A nested record (the graph checkpoint an agent checkpoint keeps) holds
  // again texts and IDs this record has written already; it is written as
  // pieces: its own bytes, and references to those strings. False when it
  // holds none of them, or when the reader's bound on such strings would not
  // allow it.
  // Out of line: it is rare, and the string writer it would swell is not.
  [[gnu::noinline]] bool Pieces(std::string_view s) {
    if (t_.candidates.empty() || pieced_ + s.size() > kPiecesPerByte * out_.size() + kPiecesAllowance) return false;
    // Every candidate is at least kMatchMin (12) bytes long, so wherever one
    // starts in s, the 8 bytes at the next multiple of 4 lie inside it, at
    // offset 0 to 3. The candidates are indexed by their 8 bytes at each of
    // these offsets, and s is looked up at every fourth position only: the
    // lookup at q finds the candidates starting at q-3 to q.
    static_assert(kMatchMin >= 8 + kStride - 1);
    const size_t slots = std::max<size_t>(16, std::bit_ceil(t_.candidates.size() * kStride * 2));
    const int shift = 64 - std::countr_zero(slots);
    auto slotOf = [shift](uint64_t word) { return static_cast<size_t>((word * 0x9E3779B97F4A7C15ull) >> shift); };
    t_.index.assign(slots, IndexSlot{});
    // A bit per hash of the indexed words, sparser than the index, so that
    // most positions (which match nothing) are passed over with one test.
    uint64_t filter[kFilterWords] = {};
    auto filterBit = [](uint64_t word) { return (word * 0xC2B2AE3D27D4EB4Full) >> (64 - kFilterBits); };
    for (Candidate& c : t_.candidates) {
      // The candidates stay where they are until this search is done.
      if (c.uuid) c.text = std::string_view(reinterpret_cast<const char*>(c.packed), sizeof c.packed);
      for (uint32_t o = 0; o < kStride; ++o) {
        const uint64_t word = Load64(c.text.data() + o);
        size_t i = slotOf(word);
        while (t_.index[i].c) i = (i + 1) & (slots - 1);
        t_.index[i] = IndexSlot{word, &c, o};
        const uint64_t bit = filterBit(word);
        filter[bit >> 6] |= uint64_t{1} << (bit & 63);
      }
    }
    t_.pieces.clear();
    size_t literalFrom = 0;
    // Left to right, the longest candidate that starts at a position is
    // taken (the first indexed among equally long ones), and the search
    // goes on after it.
    for (size_t at = 0;;) {
      size_t q = (at + kStride - 1) / kStride * kStride;
      // Where the filter has no bit for the word at q, no candidate starts at
      // q-3 to q: such positions are passed over in a tight loop.
      for (; q + 8 <= s.size(); q += kStride) {
        const uint64_t bit = filterBit(Load64(s.data() + q));
        if (filter[bit >> 6] >> (bit & 63) & 1) break;
      }
      if (q + 8 > s.size()) break;  // no candidate fits from here on
      if (q >= kStride - 1 && q - (kStride - 1) > at) at = q - (kStride - 1);
      const Candidate* best[kStride] = {};  // starting at q-3 .. q
      bool found = false;
      const uint64_t word = Load64(s.data() + q);
      for (size_t i = slotOf(word); t_.index[i].c; i = (i + 1) & (slots - 1)) {
        const IndexSlot& e = t_.index[i];
        if (e.word != word || e.offset > q || q - e.offset < at) continue;
        const size_t from = q - e.offset;
        const Candidate* c = e.c;
        const Candidate*& b = best[kStride - 1 - e.offset];
        if (c->text.size() <= s.size() - from && (!b || c->text.size() > b->text.size()) &&
            std::memcmp(s.data() + from, c->text.data(), c->text.size()) == 0) {
          b = c;
          found = true;
        }
      }
      size_t next = q + 1;
      // Most positions match nothing: then the search moves on at once.
      for (size_t from = found ? at : q + 1; from <= q; ++from) {
        const Candidate* c = best[from + kStride - 1 - q];
        if (!c) continue;
        if (from > literalFrom) t_.pieces.push_back({literalFrom, from - literalFrom, (from - literalFrom) << 1});
        t_.pieces.push_back({from, c->text.size(), uint64_t{c->number} << 2 | (c->uuid ? 3 : 1)});
        next = from + c->text.size();
        literalFrom = next;
        break;
      }
      at = next;
    }
    if (t_.pieces.empty()) return false;
    if (literalFrom < s.size()) t_.pieces.push_back({literalFrom, s.size() - literalFrom, (s.size() - literalFrom) << 1});
    pieced_ += s.size();
    Uvarint(kPiecesForm << 2 | 2);
    Uvarint(t_.pieces.size());
    for (const PieceAt& p : t_.pieces) {
      Uvarint(p.head);
      if (!(p.head & 1)) out_.Append(s.substr(p.at, p.len));
    }
    return true;
  }

  Out out_;
  WriterTables& t_;
  Error err_;  // why writing stopped
  uint32_t refsWritten_ = 0;
  size_t pieced_ = 0;  // bytes of the strings written as pieces
  static constexpr uint32_t kStride = WriterTables::kStride;
  static constexpr int kFilterBits = 12;
  static constexpr size_t kFilterWords = (size_t{1} << kFilterBits) / 64;
  using IndexSlot = WriterTables::IndexSlot;
  using PieceAt = WriterTables::PieceAt;
};

// ---- reading ----

// Sets the string at p to s (never a part of it): emptied and appended to, it
// skips the checks an assignment makes.
inline void SetText(std::string* p, std::string_view s) {
  p->clear();
  p->append(s.data(), s.size());
}

// A piece of a string made of pieces, as read: its text, or the 16 bytes of
// an ID.
struct PieceRead {
  std::string_view text;
  bool uuid = false;
  unsigned char packed[16];
};

// An object read through a reference, to be shared again by later
// references to it: the reference it was read into, where it is (`slot`),
// or a copy of it made before that place went away (pinned).
struct RefRead {
  const Type* type;  // nullptr: an optional, which is never shared
  const void* slot;
  bool pinned;
};

struct ReaderTables {
  // Type definitions resolved before, kept across records: a registered
  // type by the hash of its name (with the registration count it was
  // looked up under, and its fingerprint), and the reference, list and map
  // types made of known plans.
  struct ByHash {
    uint32_t hash = 0;
    uint64_t count = 0;
    bool operator==(const ByHash&) const = default;
  };
  struct Hashed {
    const Plan* plan = nullptr;
    uint32_t shape = 0;
  };
  struct Made {
    uint8_t tag = 0;
    const Plan* elem = nullptr;
    const Plan* key = nullptr;
    bool operator==(const Made&) const = default;
  };
  TableMemo<ByHash, Hashed> hashed;
  TableMemo<Made, const Plan*> composites;
  std::vector<const Plan*> types;
  std::vector<std::string_view> strings;
  std::vector<RefRead> refs;  // every object read through a reference, in order
  std::deque<Any> pinned;     // copies of references whose place went away (stable addresses)
  std::vector<uint8_t> done;  // whether each of them has been read in full
  std::deque<std::string> owned;  // strings made of pieces (stable addresses)
  std::deque<std::array<char, 36>> ids;  // the texts of IDs
  std::vector<PieceRead> pieces;  // of the string being made of pieces

  bool Clear() {
    const bool keep = strings.capacity() <= kKeepEntries && refs.capacity() <= kKeepEntries;
    types.clear();
    strings.clear();
    refs.clear();
    pinned.clear();
    done.clear();
    owned.clear();
    ids.clear();
    return keep;
  }
};

class Reader {
 public:
  Reader(std::string_view d, ReaderTables& t) : d_(d), t_(t) {}

  // A value at a position of any type, into `out`.
  bool AnyValue(Any* out, int depth) {
    const Plan* pl = nullptr;
    if (!TypeRef(&pl, depth)) return false;
    if (!pl) {
      out->Reset();
      return true;
    }
    *out = Any::Zero(pl->type);
    return Value(pl, out->mutable_data(), depth);
  }

  // The concrete type at the top, read ahead so that a destination of that
  // very type can be filled in place.
  bool TopType(const Plan** pl) { return TypeRef(pl, 0); }

  // A value of plan pl into zero-initialised storage p.
  bool Value(const Plan* pl, void* p, int depth) {
    if (++depth > kMaxBinaryDepth) return TooDeep();
    const Type* t = pl->type;
    switch (pl->op) {
      case Op::Any: return AnyValue(static_cast<Any*>(p), depth);
      case Op::Form: return FormValue(pl, p, depth);
      case Op::Json: {
        std::string_view text;
        if (!String(&text)) return false;
        if (Error e = t->ops().json_unmarshal(text, p)) return Fail("unmarshal type[%s] fail: %v", t->String(), e);
        return true;
      }
      case Op::Bool: {
        uint8_t b = 0;
        if (!Byte(&b)) return false;
        if (b > 1) return Bad("invalid boolean");
        *static_cast<bool*>(p) = b == 1;
        return true;
      }
      case Op::Int: {
        uint64_t u = 0;
        if (!Uvarint(&u)) return false;
        const auto v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
        const int bits = pl->width * 8;
        if (bits < 64 && (v < -(int64_t{1} << (bits - 1)) || v >= (int64_t{1} << (bits - 1)))) return OutOfRange(t);
        Ints<true>::Store(p, pl->width, v);
        return true;
      }
      case Op::Uint: {
        uint64_t u = 0;
        if (!Uvarint(&u)) return false;
        const int bits = pl->width * 8;
        if (bits < 64 && u >> bits) return OutOfRange(t);
        Ints<false>::Store(p, pl->width, u);
        return true;
      }
      case Op::Float32: return Fixed(static_cast<float*>(p));
      case Op::Float64: return Fixed(static_cast<double*>(p));
      case Op::Complex64: {
        float re = 0, im = 0;
        if (!Fixed(&re)) return false;
        if (!Fixed(&im)) return false;
        *static_cast<std::complex<float>*>(p) = {re, im};
        return true;
      }
      case Op::Complex128: {
        double re = 0, im = 0;
        if (!Fixed(&re)) return false;
        if (!Fixed(&im)) return false;
        *static_cast<std::complex<double>*>(p) = {re, im};
        return true;
      }
      case Op::String: {
        std::string_view s;
        if (!String(&s)) return false;
        SetText(static_cast<std::string*>(p), s);
        return true;
      }
      case Op::List: return List(pl, p, depth);
      case Op::Map: return Map(pl, p, depth);
      case Op::Ref:
      case Op::Optional: {
        uint64_t k = 0;
        if (!Uvarint(&k)) return false;
        if (k == 0) {
          t->ops().reset(p);
          return true;
        }
        if (k >= 2) {
          // Only finished objects may be shared, so hostile bytes cannot
          // make a cycle; optionals are never shared.
          if (pl->op != Op::Ref || k - 2 >= t_.refs.size() || t_.refs[k - 2].type != t || !t_.done[k - 2]) {
            return Bad(pl->op == Op::Ref ? "invalid shared reference" : "invalid reference");
          }
          t->Assign(p, t_.refs[k - 2].slot);
          return true;
        }
        if (!t->ops().alloc) return Fail("unmarshal type[%s] fail: %v", t->String(), "cannot allocate");
        void* target = t->ops().alloc(p);
        // Optionals are counted but never shared. A reference is shared
        // again from where it was read into: a place that goes away before
        // the record is read (see Pin) leaves a copy of it behind.
        const size_t number = t_.refs.size();
        t_.refs.push_back(RefRead{pl->op == Op::Ref ? t : nullptr, p, false});
        t_.done.push_back(false);
        if (!Value(pl->elem, target, depth)) return false;
        t_.done[number] = true;
        return true;
      }
      case Op::Record: return Record(pl, p, depth);
      case Op::Interface: {
        uint8_t b = 0;
        if (!Byte(&b)) return false;
        if (b != 0) return Fail("unmarshal type[%s] fail: %v", t->String(), "no form for this interface");
        return true;
      }
      case Op::Other: return true;  // written as nothing (zero)
    }
    return true;
  }

  bool AtEnd() const { return i_ == d_.size(); }
  // Why reading stopped, after a call that returned false.
  const Error& error() const { return err_; }

 private:
  // A value read through its stand-in form. Out of line, so that the room
  // the form takes is not in the frame of every value read.
  [[gnu::noinline]] bool FormValue(const Plan* pl, void* p, int depth) {
    TempValue f(pl->elem->type);
    const size_t refsBefore = t_.refs.size();
    if (!Value(pl->elem, f.data(), depth)) return false;
    Pin(refsBefore);  // the form goes away
    if (Error e = pl->type->ops().from_form(f.data(), p)) return Fail("unmarshal type[%s] fail: %v", pl->type->String(), e);
    return true;
  }

  // Errors are made out of line and kept in err_; the reading functions
  // return false once one is made, so that the paths that read good bytes
  // stay small and pass only a flag back.
  template <typename... A>
  [[gnu::cold, gnu::noinline]] bool Fail(std::string_view fmt, const A&... args) {
    Error e = Errorf(fmt, args...);
    err_ = std::move(e);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool Bad(const char* why) {
    err_ = Errorf("invalid binary record at offset %d: %s", i_, why);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool Truncated() {
    err_ = Error::New("binary record is truncated");
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool TooDeep() {
    err_ = Error::New("data nested too deeply");
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool OutOfRange(const Type* t) {
    return Fail("unmarshal type[%s] fail: %v", t->String(), "number out of range");
  }
  size_t Left() const { return d_.size() - i_; }

  [[gnu::always_inline]] bool Byte(uint8_t* b) {
    if (i_ >= d_.size()) return Truncated();
    *b = static_cast<uint8_t>(d_[i_++]);
    return true;
  }

  [[gnu::always_inline]] bool Uvarint(uint64_t* v) {
    if (i_ < d_.size() && !(d_[i_] & 0x80)) {  // most numbers take one byte
      *v = static_cast<uint8_t>(d_[i_++]);
      return true;
    }
    return LongUvarint(v);
  }

  [[gnu::noinline]] bool LongUvarint(uint64_t* v) {
    uint64_t x = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i_ >= d_.size()) return Truncated();
      auto b = static_cast<uint8_t>(d_[i_++]);
      if (shift == 63 && b > 1) return Bad("number too large");
      x |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) {
        *v = x;
        return true;
      }
    }
    return Bad("number too large");
  }

  // A count of items that each take at least one byte.
  [[gnu::always_inline]] bool Count(uint64_t* n) {
    if (!Uvarint(n)) return false;
    if (*n > Left()) return Bad("length beyond the data");
    return true;
  }

  template <typename F>
  [[gnu::always_inline]] bool Fixed(F* v) {
    if (Left() < sizeof(F)) return Truncated();
    std::memcpy(v, d_.data() + i_, sizeof(F));
    i_ += sizeof(F);
    return true;
  }

  // Inlined where it is used: most fields of records are strings.
  [[gnu::always_inline]] bool String(std::string_view* s) {
    uint64_t h = 0;
    if (!Uvarint(&h)) return false;
    if (h & 1) {
      if ((h >> 1) >= t_.strings.size()) return Bad("unknown string reference");
      *s = t_.strings[h >> 1];
      return true;
    }
    if (h & 2) return SpecialString(h >> 2, s);
    const uint64_t n = h >> 2;
    if (n > Left()) return Bad("length beyond the data");
    *s = d_.substr(i_, n);
    i_ += n;
    if (n >= kLongString) t_.strings.push_back(*s);
    return true;
  }

  // A string of a special form: a UUID, or pieces.
  [[gnu::noinline]] bool SpecialString(uint64_t form, std::string_view* s) {
    if (form == kPiecesForm) return Pieces(s);
    if (form != kUUIDForm) return Bad("unknown string form");
    if (Left() < 16) return Truncated();
    auto& id = t_.ids.emplace_back();
    UUIDText(reinterpret_cast<const unsigned char*>(d_.data() + i_), id.data());
    i_ += 16;
    *s = std::string_view(id.data(), id.size());
    t_.strings.push_back(*s);
    return true;
  }

  // A string made of its own bytes and of strings read before.
  [[gnu::noinline]] bool Pieces(std::string_view* s) {
    uint64_t n = 0;
    if (!Count(&n)) return false;
    const size_t bound = kPiecesPerByte * d_.size() + kPiecesAllowance;
    // The pieces first, checked, then the string made at its full size.
    auto& pieces = t_.pieces;
    pieces.clear();
    size_t total = 0;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t head = 0;
      if (!Uvarint(&head)) return false;
      PieceRead& piece = pieces.emplace_back();
      if (!(head & 1)) {
        const uint64_t len = head >> 1;
        if (len > Left()) return Bad("length beyond the data");
        piece.text = d_.substr(i_, len);
        i_ += len;
      } else {
        if ((head >> 2) >= t_.strings.size()) return Bad("unknown string reference");
        piece.text = t_.strings[head >> 2];
        if (head & 2) {
          if (!PackUUID(piece.text, piece.packed)) return Bad("reference to an ID that is not one");
          piece.text = {};
          piece.uuid = true;
        }
      }
      const size_t size = piece.uuid ? sizeof piece.packed : piece.text.size();
      if (pieced_ + total + size > bound) return Bad("strings made of pieces exceed the record's bound");
      total += size;
    }
    std::string& made = t_.owned.emplace_back();
    made.reserve(total);
    for (const PieceRead& piece : pieces) {
      if (piece.uuid) {
        made.append(reinterpret_cast<const char*>(piece.packed), sizeof piece.packed);
      } else {
        made.append(piece.text);
      }
    }
    pieced_ += made.size();
    t_.strings.push_back(made);
    *s = made;
    return true;
  }

  bool TypeRef(const Plan** pl, int depth) {
    if (++depth > kMaxBinaryDepth) return TooDeep();
    uint64_t k = 0;
    if (!Uvarint(&k)) return false;
    if (k == 0) {
      *pl = nullptr;
      return true;
    }
    if (k - 1 < t_.types.size()) {
      *pl = t_.types[k - 1];
      if (!*pl) return Bad("type used inside its own definition");
      return true;
    }
    if (k - 1 != t_.types.size()) return Bad("unknown type reference");
    const size_t slot = t_.types.size();
    t_.types.push_back(nullptr);
    uint8_t tag = 0;
    if (!Byte(&tag)) return false;
    const Type* made = nullptr;
    const Plan* madePlan = nullptr;
    uint32_t madeShape = 0;
    switch (tag) {
      case kNamed:
      case kHashed: {
        if (tag == kNamed) {
          uint64_t n = 0;
          if (!Uvarint(&n)) return false;
          if (n > Left()) return Bad("length beyond the data");
          std::string name(d_.substr(i_, n));
          i_ += n;
          made = TypeByName(name);
          if (!made) return Fail("unknown type: %s", name);
        } else {
          uint32_t hash = 0;
          if (!Fixed(&hash)) return false;
          const ReaderTables::ByHash key{hash, RegistrationCount()};
          const ReaderTables::Hashed* known = t_.hashed.Find(key, hash);
          if (!known) {
            const Plan* plan = PlanByNameHash(hash);
            if (!plan) return Fail("unknown type: the name with hash %s", Hex32(hash));
            t_.hashed.Put(key, hash, ReaderTables::Hashed{plan, Plans().Shape(plan)});
            known = t_.hashed.Find(key, hash);
          }
          madePlan = known->plan;
          madeShape = known->shape;
          made = madePlan->type;
        }
        uint32_t shape = 0;
        if (!Fixed(&shape)) return false;
        if (!madePlan) {
          madePlan = PlanOf(made);
          madeShape = Plans().Shape(madePlan);
        }
        if (shape != madeShape) {
          return Fail("unmarshal type[%s] fail: %v", made->String(),
                        made->kind() == Kind::Struct ? "the record's fields differ from the ones written"
                                                     : "the type differs from the one written");
        }
        break;
      }
      case kRef:
      case kList: {
        const Plan* elem = nullptr;
        if (!TypeRef(&elem, depth)) return false;
        if (!elem) return Bad("missing element type");
        madePlan = CompositePlan(tag, elem, nullptr);
        if (!madePlan) return Fail("unknown type: %s", (tag == kRef ? "*" : "[]") + elem->type->String());
        break;
      }
      case kMap: {
        const Plan* key = nullptr;
        const Plan* value = nullptr;
        if (!TypeRef(&key, depth)) return false;
        if (!TypeRef(&value, depth)) return false;
        if (!key || !value) return Bad("missing map key or value type");
        madePlan = CompositePlan(kMap, value, key);
        if (!madePlan) return Fail("unknown type: %s", "map[" + key->type->String() + "]" + value->type->String());
        break;
      }
      default: return Bad("unknown type definition");
    }
    t_.types[slot] = madePlan;
    *pl = madePlan;
    return true;
  }

  // The plan of the reference (kRef), list (kList) or map (kMap) type made
  // of these; nullptr when there is none.
  const Plan* CompositePlan(uint8_t tag, const Plan* elem, const Plan* key) {
    const ReaderTables::Made k{tag, elem, key};
    const size_t h = (reinterpret_cast<uintptr_t>(elem) >> 4) ^ (reinterpret_cast<uintptr_t>(key) >> 6) ^ tag;
    if (const Plan* const* known = t_.composites.Find(k, h)) return *known;
    const Type* made = Composite(tag, elem->type, key ? key->type : nullptr);
    if (!made) return nullptr;
    const Plan* plan = PlanOf(made);
    t_.composites.Put(k, h, plan);
    return plan;
  }

  bool List(const Plan* pl, void* p, int depth) {
    const Type* t = pl->type;
    const Type* et = pl->elem->type;
    uint64_t n = 0;
    if (!Count(&n)) return false;
    size_t fill = n;
    if (t->kind() == Kind::List) {
      t->ops().resize(p, 0);
      t->ops().resize(p, n);
    } else {
      fill = std::min<size_t>(n, t->Len());  // a fixed-length array takes elements by position
    }
    if (fill && !t->ops().index) return Fail("unmarshal slice[%s] fail: %v", et->String(), "unsupported element");
    for (size_t i = 0; i < fill; ++i) {
      if (!Value(pl->elem, t->ops().index(p, i), depth)) return Fail("unmarshal slice[%s] fail: %v", et->String(), err_);
    }
    for (size_t i = fill; i < n; ++i) {
      if (!DropValue(pl->elem, depth)) return Fail("unmarshal slice[%s] fail: %v", et->String(), err_);
    }
    return true;
  }

  // A value read and dropped (the elements beyond a fixed-length array's).
  [[gnu::noinline]] bool DropValue(const Plan* pl, int depth) {
    TempValue drop(pl->type);
    const size_t refsBefore = t_.refs.size();
    const bool ok = Value(pl, drop.data(), depth);
    Pin(refsBefore);
    return ok;
  }

  // The references read since the `from`th are copied out of their places,
  // which are about to go away (a value read into a temporary) or to be
  // overwritten (a map entry read again): later references still share
  // what they hold.
  [[gnu::noinline]] void Pin(size_t from) {
    for (size_t i = from; i < t_.refs.size(); ++i) {
      RefRead& r = t_.refs[i];
      if (!r.type || r.pinned) continue;
      r.slot = t_.pinned.emplace_back(Any::FromPtr(r.type, r.slot)).data();
      r.pinned = true;
    }
  }

  bool Map(const Plan* pl, void* p, int depth) {
    const TypeOps& ops = pl->type->ops();
    uint64_t n = 0;
    if (!Count(&n)) return false;
    if (n == 0) return true;
    const Type* kt = pl->key->type;
    if (ops.map_emplace_text && kt == TypeOf<std::string>() && depth < kMaxBinaryDepth) return TextKeyedMap(pl, p, n, depth);
    // Text keys, the most common, are read into a plain string.
    std::string text;
    Any key;
    void* k = &text;
    if (kt != TypeOf<std::string>() || depth >= kMaxBinaryDepth) {
      key = Any::Zero(kt);
      k = key.mutable_data();
    }
    size_t entries = ops.len(p);
    for (uint64_t i = 0; i < n; ++i) {
      bool ok;
      if (k == &text) {
        std::string_view s;
        ok = String(&s);
        SetText(&text, s);
      } else {
        if (i > 0) ValueRef(kt, k).SetZero();
        const size_t refsBefore = t_.refs.size();
        ok = Value(pl->key, k, depth);
        Pin(refsBefore);  // the key is read into a temporary
      }
      if (!ok) return Fail("unmarshal map key[%v] to type[%s] fail: %v", i, kt->String(), err_);
      // A key met twice keeps the last value, decoded afresh.
      void* slot = ops.map_emplace(p, k);
      if (ops.len(p) == entries) {
        Pin(0);
        ValueRef(pl->elem->type, slot).SetZero();
      } else {
        ++entries;
      }
      if (!Value(pl->elem, slot, depth)) return Fail("unmarshal map value fail: %v", err_);
    }
    return true;
  }

  // The n entries of a compiled map with text keys: each key goes into the
  // map straight from its text.
  bool TextKeyedMap(const Plan* pl, void* p, uint64_t n, int depth) {
    const TypeOps& ops = pl->type->ops();
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      if (!String(&key)) return Fail("unmarshal map key[%v] to type[%s] fail: %v", i, pl->key->type->String(), err_);
      bool fresh = false;
      void* slot = ops.map_emplace_text(p, key, &fresh);
      // A key met twice keeps the last value, decoded afresh.
      if (!fresh) {
        Pin(0);
        ValueRef(pl->elem->type, slot).SetZero();
      }
      if (!Value(pl->elem, slot, depth)) return Fail("unmarshal map value fail: %v", err_);
    }
    return true;
  }

  bool Record(const Plan* pl, void* p, int depth) {
    const size_t bytes = pl->presenceBytes;
    if (Left() < bytes) return Truncated();
    const auto* bits = reinterpret_cast<const uint8_t*>(d_.data() + i_);
    i_ += bytes;
    // Only the present fields are visited, byte by byte of the bits.
    for (size_t at = 0; at < bytes; ++at) {
      unsigned present = bits[at];
      if (at == bytes - 1) present &= pl->lastBits;
      for (; present; present &= present - 1) {
        const size_t i = at * 8 + static_cast<size_t>(std::countr_zero(present));
        if (!Field(pl->fields[i], p, depth)) return false;
      }
    }
    if (bytes && (bits[bytes - 1] & ~unsigned{pl->lastBits})) return Bad("presence of a field that does not exist");
    return true;
  }

  // The field f of the record at p.
  bool Field(const FieldPlan& f, void* p, int depth) {
    void* fp = f.At(p);
    bool ok;
    // Text fields, the most common, are read in place.
    if (f.op == Op::String && depth < kMaxBinaryDepth) {
      std::string_view text;
      ok = String(&text);
      if (ok) SetText(static_cast<std::string*>(fp), text);
    } else {
      ok = Value(f.plan, fp, depth);
    }
    if (!ok) return Fail("unmarshal map field[%v] fail: %v", *f.name, err_);
    return true;
  }

  std::string_view d_;
  size_t i_ = 4;  // after the header
  Error err_;  // why reading stopped
  ReaderTables& t_;
  size_t pieced_ = 0;  // bytes of the strings made of pieces so far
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
  if (version < kBinaryVersion) {
    return Errorf("binary checkpoint record of version %d is older than this build reads (version %d only)", version,
                  kBinaryVersion);
  }
  return nullptr;
}

}  // namespace

Result<std::string> MarshalBinary(const Any& v) { return MarshalBinary(v.type(), v.data()); }

Result<std::string> MarshalBinary(const Type* t, const void* p) {
  // Records of one kind tend to have one size: the buffer starts with room
  // for the last record of the same top type and a little more, so that it
  // is allocated once and the stored bytes carry little spare room. Kinds
  // are told apart because one thread often writes two of them in turn (a
  // graph checkpoint, then the agent checkpoint that holds it).
  const Plan* top = t ? PlanOf(t) : nullptr;
  constexpr size_t kMaxStart = size_t{1} << 20;
  const size_t last = top ? top->lastRecord.load(std::memory_order_relaxed) : 0;
  std::string out;
  out.reserve(last ? std::min(last + last / 8 + 16, kMaxStart) : 512);
  Scratch<WriterTables> tables;
  Writer w(out, *tables);
  w.Header();
  if (!w.AnyValue(t, p)) return w.error();
  w.Finish();
  if (top && out.size() != last) {
    top->lastRecord.store(static_cast<uint32_t>(std::min(out.size(), kMaxStart)), std::memory_order_relaxed);
  }
  return out;
}

namespace {

// `fresh`: dst holds its type's zero value already.
Error Decode(std::string_view data, ValueRef dst, bool fresh) {
  if (!dst.valid()) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  if (Error e = CheckHeader(data)) return Errorf("failed to unmarshal: %w", e);
  try {
    Scratch<ReaderTables> tables;
    Reader r(data, *tables);
    const Plan* top = nullptr;
    if (!r.TopType(&top)) return Errorf("failed to unmarshal: %w", r.error());
    bool ok = true;
    if (!top) {
      dst.SetZero();
    } else if (top->type == dst.type()) {
      // Filled in place: the common case of a record read into its own type.
      // A reference is emptied as it is, without a zero value made to copy.
      if (!fresh) {
        if (dst.type()->ops().reset) {
          dst.type()->ops().reset(dst.ptr());
        } else {
          dst.SetZero();
        }
      }
      ok = r.Value(top, dst.ptr(), 0);
    } else {
      Any v = Any::Zero(top->type);
      ok = r.Value(top, v.mutable_data(), 0);
      if (ok && AssignInto(dst, v)) {
        return Errorf("failed to unmarshal: cannot assign %s to %s", top->type->String(), dst.type()->String());
      }
    }
    if (!ok) return Errorf("failed to unmarshal: %w", r.error());
    if (!r.AtEnd()) return Errorf("failed to unmarshal: %w", Error::New("trailing bytes after the record"));
    return nullptr;
  } catch (const std::exception& e) {
    return Errorf("failed to unmarshal: %w", Error::New(e.what()));
  }
}

}  // namespace

Error UnmarshalBinary(std::string_view data, ValueRef dst) { return Decode(data, dst, false); }

Error UnmarshalBinaryFresh(std::string_view data, ValueRef dst) { return Decode(data, dst, true); }

}  // namespace ravo::serialization
