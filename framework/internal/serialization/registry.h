// The process-wide type registry.
//
// Values inside checkpoints are often typed only as "a value of any type".
// To write such a value and read it back as the same type, every type that
// may appear there is registered once under a stable name. The registry maps
// names to descriptors and back; it is filled while the process starts (each
// module registers its types from one function of its own, run once) and
// only read afterwards.
//
// Types are registered by their base type: references and optionals are
// stripped first, so `*Message` and `Message` share one name.
//
// Names derived by `Register<T>()` are the type's namespace path, ".", and its
// name ("ravo::schema.Message"); a type in the global namespace uses its bare
// name; an unnamed composite its canonical text ("[]string").
//
// Thread-safety: registration takes a lock; lookups are lock-free reads of
// maps that are no longer written once start-up is over. Registering while
// other threads encode or decode is not supported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/any.h"

namespace ravo::serialization {

// The type with all reference and optional levels removed.
const Type* BaseType(const Type* t);

// Registers the base type of `t` under `name`. Fails with
// "key[%s] already registered to %s" or "type[%s] already registered to %s".
Error GenericRegister(const Type* t, const std::string& name);

template <typename T>
Error GenericRegister(const std::string& name) {
  PreDescribe<T>();
  return GenericRegister(TypeOf<T>(), name);
}

// The type registered under `name`, or nullptr.
const Type* TypeByName(const std::string& name);
// The name of the base type of `t`, or nullptr.
const std::string* NameOfType(const Type* t);

// A 32-bit hash of a registration name (FNV-1a), the same in every build.
// Binary records name a type by this hash instead of its full name.
uint32_t NameHash(std::string_view name);
// The type registered under the name with this hash; nullptr when no name
// has it, or when two registered names share it (a writer then spells the
// name out).
const Type* TypeByNameHash(uint32_t hash);
// How many registrations have been made so far: lookups remembered under an
// older count may have changed.
uint64_t RegistrationCount();

// Every registered name, sorted.
std::vector<std::string> RegisteredNames();

// The name Register<T>() derives for a type.
std::string DerivedName(const Type* t);

// Makes sure the primitive names ("_ravo_int", "_ravo_string", ...) are in
// the registry. Called by every lookup, so it never has to be called by hand.
void EnsurePrimitives();

// Ends the process with `err` printed to standard error: a registration that
// fails at start-up is a programming fault.
[[noreturn]] void FatalRegistration(const Error& err);

}  // namespace ravo::serialization
