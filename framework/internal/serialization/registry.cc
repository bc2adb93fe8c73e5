/*
 * Links registered names, base types and name hashes in one process-wide set of maps, and derives
 * names from type descriptors. Registration and lookups first make sure the primitives are
 * present. Insert then changes all three maps under the mutex and raises the counter last, while
 * single lookups read without the lock. Types are reduced to their base before they are stored or
 * looked up, so a pointer and its target find the same name.
 */
#include "ravo/framework/internal/serialization/registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "ravo/platform/format.h"

namespace ravo::serialization {
namespace {

struct Registry {
  std::mutex mu;  // writers only
  std::unordered_map<std::string, const Type*> byName;
  std::unordered_map<const Type*, std::string> byType;
  // Name hash -> type; nullptr where two names share a hash.
  std::unordered_map<uint32_t, const Type*> byHash;
  std::atomic<uint64_t> count{0};  // registrations made
};

Registry& Reg() {
  // Never destroyed: encoders may run while the process exits.
  static auto* r = new Registry();
  return *r;
}

Error Insert(const Type* t, const std::string& name) {
  const Type* base = BaseType(t);
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  // Both duplicate checks come before the first write, so a refused registration leaves the maps
  // and the counter as they were. Repeating an identical registration is refused too.
  if (auto it = r.byName.find(name); it != r.byName.end()) {
    return Errorf("key[%s] already registered to %s", name, it->second->String());
  }
  if (auto it = r.byType.find(base); it != r.byType.end()) {
    return Errorf("type[%s] already registered to %s", base->String(), it->second);
  }
  r.byName.emplace(name, base);
  r.byType.emplace(base, name);
  // The first name claims its hash. A second name with that hash turns the slot into nullptr but
  // leaves it in the map, so a third one finds it taken as well.
  auto [slot, fresh] = r.byHash.try_emplace(NameHash(name), base);
  if (!fresh) slot->second = nullptr;
  r.count.fetch_add(1, std::memory_order_release);
  return nullptr;
}

void RegisterPrimitives() {
  struct Entry {
    const Type* t;
    const char* name;
  };
  PreDescribe<int>();
  PreDescribe<int8_t>();
  PreDescribe<int16_t>();
  PreDescribe<Int32>();
  PreDescribe<int64_t>();
  PreDescribe<unsigned>();
  PreDescribe<uint8_t>();
  PreDescribe<uint16_t>();
  PreDescribe<Uint32>();
  PreDescribe<uint64_t>();
  PreDescribe<Uintptr>();
  PreDescribe<float>();
  PreDescribe<double>();
  PreDescribe<std::complex<float>>();
  PreDescribe<std::complex<double>>();
  PreDescribe<bool>();
  PreDescribe<std::string>();
  PreDescribe<Any>();
  // These names end up in encoded records, and decoding such a record fails if its name is not
  // registered.
  const Entry entries[] = {
      {TypeOf<int>(), "_ravo_int"},
      {TypeOf<int8_t>(), "_ravo_int8"},
      {TypeOf<int16_t>(), "_ravo_int16"},
      {TypeOf<Int32>(), "_ravo_int32"},
      {TypeOf<int64_t>(), "_ravo_int64"},
      {TypeOf<unsigned>(), "_ravo_uint"},
      {TypeOf<uint8_t>(), "_ravo_uint8"},
      {TypeOf<uint16_t>(), "_ravo_uint16"},
      {TypeOf<Uint32>(), "_ravo_uint32"},
      {TypeOf<uint64_t>(), "_ravo_uint64"},
      {TypeOf<Uintptr>(), "_ravo_uintptr"},
      {TypeOf<float>(), "_ravo_float32"},
      {TypeOf<double>(), "_ravo_float64"},
      {TypeOf<std::complex<float>>(), "_ravo_complex64"},
      {TypeOf<std::complex<double>>(), "_ravo_complex128"},
      {TypeOf<bool>(), "_ravo_bool"},
      {TypeOf<std::string>(), "_ravo_string"},
      {TypeOf<Any>(), "_ravo_any"},
  };
  for (const auto& e : entries) {
    // Insert is called directly because GenericRegister would enter EnsurePrimitives again while
    // its call_once is still running.
    if (Error err = Insert(e.t, e.name)) FatalRegistration(err);
  }
}

}  // namespace

const Type* BaseType(const Type* t) {
  while (t && (t->kind() == Kind::Pointer || t->kind() == Kind::Optional)) t = t->Elem();
  return t;
}

void EnsurePrimitives() {
  static std::once_flag once;
  std::call_once(once, RegisterPrimitives);
}

Error GenericRegister(const Type* t, const std::string& name) {
  EnsurePrimitives();
  return Insert(t, name);
}

const Type* TypeByName(const std::string& name) {
  EnsurePrimitives();
  auto& r = Reg();
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

uint32_t NameHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    // Without the cast, bytes above 0x7F would be sign-extended where char is signed and would
    // hash differently there. The product wraps modulo 2^32.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

const Type* TypeByNameHash(uint32_t hash) {
  EnsurePrimitives();
  auto& r = Reg();
  auto it = r.byHash.find(hash);
  return it == r.byHash.end() ? nullptr : it->second;
}

// Does not bring in the primitives itself, so it reads 0 until the first registration or lookup by
// name, hash or type.
uint64_t RegistrationCount() { return Reg().count.load(std::memory_order_acquire); }

const std::string* NameOfType(const Type* t) {
  EnsurePrimitives();
  auto& r = Reg();
  auto it = r.byType.find(BaseType(t));
  // Points at the string inside the map. Entries are not erased and a rehash does not move them,
  // so the pointer outlives later registrations.
  return it == r.byType.end() ? nullptr : &it->second;
}

std::vector<std::string> RegisteredNames() {
  EnsurePrimitives();
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  names.reserve(r.byName.size());
  for (const auto& [name, type] : r.byName) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string DerivedName(const Type* t) {
  // Each unnamed pointer level adds one star, so a pointer to a pointer to ravo::schema.Message
  // becomes "**ravo::schema.Message".
  if (t->kind() == Kind::Pointer && !t->IsNamed()) return "*" + DerivedName(t->Elem());
  if (!t->IsNamed()) return t->String();
  if (t->PkgPath().empty()) return t->Name();
  return t->PkgPath() + "." + t->Name();
}

void FatalRegistration(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ravo::serialization
