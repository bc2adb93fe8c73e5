// Template machinery behind TypeOf<T>(); included by types.h only.
#pragma once

#include <mutex>
#include <new>

namespace ravo {

// Turns a C++ type into one run-time descriptor. TypeOf<T>() runs Build<T>() on first use and
// keeps the result in a function static. Build picks a branch from traits and concepts tested on
// T, starts with the basic operations from OpsOf<T>(), adds those of the chosen kind and hands the
// filled Init to BuildType. Vectors, ordered maps and references to non-abstract types are then
// entered in the structural table as well. EqualOf<T>() walks the same traits to compare values,
// recursing into elements and targets; in both functions the first matching branch wins, so branch
// order matters.
template <>
const Type* TypeOf<Any>();
// An explicit specialisation must be declared before a use that would instantiate the primary
// template, so it stands ahead of the templates below.
template <>
const Type* TypeOf<Error>();

namespace types_internal {

// "ravo::schema::Message" for T = ravo::schema::Message, read from the
// compiler's function signature text.
std::string RawName(std::string_view pretty);
template <typename T>
std::string RawNameOf() {
  // The signature text spells out T only because it is taken inside a function templated on T.
  return RawName(__PRETTY_FUNCTION__);
}
// Splits a raw C++ name into (namespace path, bare name) and builds the
// canonical text; fills init.text, init.name and init.pkg.
void SetNamed(Type::Init& init, const std::string& raw);

// Enters a composite descriptor in the structural table.
void RegisterStructure(Kind kind, const Type* elem, const Type* key, const Type* t);

// Notes, while the program starts, a composite type that the program names
// anywhere; a lookup by structure that misses builds the noted types first
// (see Type::ListOf). Only a function pointer is kept: nothing is built
// before main, so no descriptor depends on the order of static initialisers.
void NoteComposite(const Type* (*describe)());
// A list, map or reference type over descriptors that no code names, built
// at run time (types_dynamic.cc); nullptr when it cannot be made.
const Type* MakeDynamicComposite(Kind kind, const Type* elem, const Type* key);
template <typename T>
struct CompositeNote {
  // A static member of a template is instantiated only when used, so Build takes its address;
  // without that the initialiser would never run and the type would not be noted.
  static const bool noted;
};
// The comma expression makes the call during static initialisation and then yields true; the value
// itself carries no information.
template <typename T>
const bool CompositeNote<T>::noted = (NoteComposite(&TypeOf<T>), true);
const Type* BuildType(Type::Init&& init);

template <typename T>
struct IsVector : std::false_type {};
// Matches std::vector itself and not classes derived from it, which is what leaves those to
// NamedList.
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using elem = E;
};
// A named list: a record type that is a std::vector and nothing more, the way
// an address is a list of segments with methods of its own.
template <typename T>
concept NamedList = requires { typename T::value_type; typename T::allocator_type; } &&
                    std::is_base_of_v<std::vector<typename T::value_type, typename T::allocator_type>, T> &&
                    !IsVector<T>::value;

template <typename T>
struct IsStdArray : std::false_type {};
template <typename E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {
  using elem = E;
  static constexpr size_t len = N;
};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using key = K;
  using mapped = V;
  // Decides two things in Build: whether the map is entered in the structural table, and whether
  // insertion by text can use an ordered hint.
  static constexpr bool ordered = true;
};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using key = K;
  using mapped = V;
  static constexpr bool ordered = false;
};
template <typename T>
struct IsShared : std::false_type {};
template <typename E>
struct IsShared<std::shared_ptr<E>> : std::true_type {
  using elem = E;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {
  using elem = E;
};

// A reference to an abstract contract.
template <typename T>
constexpr bool IsInterfaceRef() {
  // The test has to be a compile-time branch: elem does not exist unless T is a shared_ptr, so a
  // plain && naming both conditions would not compile for other types.
  if constexpr (IsShared<T>::value) {
    // The target must be a complete type here, since whether a class is abstract cannot be known
    // from a forward declaration.
    return std::is_abstract_v<typename IsShared<T>::elem>;
  } else {
    return false;
  }
}

// All three limits must hold. On a usual 64-bit target a shared_ptr (16 bytes, non-throwing move)
// qualifies, while a vector of 24 bytes does not.
template <typename T>
constexpr bool kInlineOk = sizeof(T) <= 16 && alignof(T) <= 8 && std::is_nothrow_move_constructible_v<T>;

// Holds when a RavoDescribe overload accepts the builder. The overload must be declared before the
// first check for T, because the answer may not change later in the program.
template <typename T>
concept Described = requires(RecordBuilder<T>& b) { RavoDescribe(b); };

template <typename T>
concept DeclaresImplements = requires(ImplementsBuilder<T>& b) { RavoImplements(b); };

// Checks only that the expression is well formed, not that its body compiles; EqualOf therefore
// handles containers by element before it gets to this test.
template <typename T>
concept EqualityComparable = requires(const T& a, const T& b) {
  { a == b } -> std::convertible_to<bool>;
};

// Both directions must exist and return exactly Error; a type with only one of them gets neither
// JSON operation.
template <typename T>
concept HasJSONSelf = requires(const T& c, T* m, std::string* out, std::string_view text) {
  { JSONSelf<T>::Marshal(c, out) } -> std::same_as<Error>;
  { JSONSelf<T>::Unmarshal(text, m) } -> std::same_as<Error>;
};

template <typename T>
concept HasRecordForm = requires(const T& c, T* m, typename RecordForm<T>::Form* f) {
  { RecordForm<T>::To(c, f) } -> std::same_as<Error>;
  { RecordForm<T>::From(std::move(*f), m) } -> std::same_as<Error>;
};

// Compares exact types, with no conversions. Where int32_t is just another spelling of int it
// reports Int, so Int32 is reached only through its own distinct type. Invalid means "not a
// scalar" and steers the branches in Build and EqualOf.
template <typename T>
constexpr Kind ScalarKind() {
  if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, int>) return Kind::Int;
  else if constexpr (std::is_same_v<T, int8_t>) return Kind::Int8;
  else if constexpr (std::is_same_v<T, int16_t>) return Kind::Int16;
  else if constexpr (std::is_same_v<T, Int32>) return Kind::Int32;
  else if constexpr (std::is_same_v<T, int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<T, unsigned>) return Kind::Uint;
  else if constexpr (std::is_same_v<T, uint8_t>) return Kind::Uint8;
  else if constexpr (std::is_same_v<T, uint16_t>) return Kind::Uint16;
  else if constexpr (std::is_same_v<T, Uint32>) return Kind::Uint32;
  else if constexpr (std::is_same_v<T, uint64_t>) return Kind::Uint64;
  else if constexpr (std::is_same_v<T, Uintptr>) return Kind::Uintptr;
  else if constexpr (std::is_same_v<T, float>) return Kind::Float32;
  else if constexpr (std::is_same_v<T, double>) return Kind::Float64;
  else if constexpr (std::is_same_v<T, std::complex<float>>) return Kind::Complex64;
  else if constexpr (std::is_same_v<T, std::complex<double>>) return Kind::Complex128;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::String;
  else return Kind::Invalid;
}

// Declared early because OpsOf takes its address before the definition can appear.
template <typename T>
bool EqualOf(const void* a, const void* b);

// The lambdas capture nothing, so they convert to plain function pointers; whatever they need must
// come from T or the arguments.
template <typename T>
TypeOps OpsOf() {
  TypeOps o;
  o.size = sizeof(T);
  o.align = alignof(T);
  o.inline_ok = kInlineOk<T>;
  // The empty parentheses value-initialise, so a scalar starts at zero instead of holding whatever
  // was in the storage.
  o.construct = [](void* d) { ::new (d) T(); };
  o.copy_construct = [](void* d, const void* s) { ::new (d) T(*static_cast<const T*>(s)); };
  // The source is left moved-from but alive, so it still has to be destroyed.
  o.move_construct = [](void* d, void* s) { ::new (d) T(std::move(*static_cast<T*>(s))); };
  // Ends the object's life without freeing its storage, which belongs to the caller.
  o.destroy = [](void* p) { static_cast<T*>(p)->~T(); };
  // Unlike the constructing operations, this needs a live T at the destination.
  o.assign = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
  o.equal = &EqualOf<T>;
  // A null source asks for a default value. The returned shared_ptr<void> still remembers how to
  // destroy a T.
  o.make_heap = [](const void* s) -> std::shared_ptr<void> {
    if (s) return std::make_shared<T>(*static_cast<const T*>(s));
    return std::make_shared<T>();
  };
  if constexpr (HasJSONSelf<T>) {
    o.json_marshal = [](const void* p, std::string* out) { return JSONSelf<T>::Marshal(*static_cast<const T*>(p), out); };
    o.json_unmarshal = [](std::string_view text, void* p) { return JSONSelf<T>::Unmarshal(text, static_cast<T*>(p)); };
  }
  if constexpr (HasRecordForm<T>) {
    using F = typename RecordForm<T>::Form;
    // Stores the function instead of calling it, so the form's descriptor is not built while T's
    // own is still under construction.
    o.form_type = &TypeOf<F>;
    o.to_form = [](const void* p, void* f) { return RecordForm<T>::To(*static_cast<const T*>(p), static_cast<F*>(f)); };
    // Consumes the form: its contents may be moved out, so it should not be read afterwards.
    o.from_form = [](void* f, void* p) { return RecordForm<T>::From(std::move(*static_cast<F*>(f)), static_cast<T*>(p)); };
  }
  return o;
}

// Equality of records field by field, of containers element by element, of
// references by target; other types by operator== when they have one, else by
// address.
bool EqualRecord(const Type* t, const void* a, const void* b);

// A branch further down is reached only if all earlier ones fail; a described type that is also a
// named list is therefore compared as a list.
template <typename T>
bool EqualOf(const void* a, const void* b) {
  const T& x = *static_cast<const T*>(a);
  const T& y = *static_cast<const T*>(b);
  if constexpr (std::is_base_of_v<NamedScalarBase, T>) {
    return x.value == y.value;
  } else if constexpr (ScalarKind<T>() != Kind::Invalid) {
    return x == y;
  } else if constexpr (NamedList<T>) {
    using V = std::vector<typename T::value_type, typename T::allocator_type>;
    // Converting to the vector base selects the list branch on the recursive call; calling with T
    // again would never end.
    return EqualOf<V>(static_cast<const V*>(&x), static_cast<const V*>(&y));
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    using E = typename std::conditional_t<IsVector<T>::value, IsVector<T>, IsStdArray<T>>::elem;
    // Guards the indexing of y below; for arrays the sizes are equal by type.
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      // A vector<bool> yields proxies instead of references to elements, so there is no address to
      // pass to EqualOf.
      if constexpr (std::is_same_v<E, bool>) {
        if (bool(x[i]) != bool(y[i])) return false;
      } else if (!EqualOf<E>(&x[i], &y[i])) {
        return false;
      }
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    using V = typename IsMap<T>::mapped;
    // With equal sizes, finding each key of x in y proves the key sets match, whatever the
    // iteration order. For {a:1, b:2} against {a:1, c:2} the sizes agree but b is missing, so the
    // result is false.
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end() || !EqualOf<V>(&v, &it->second)) return false;
    }
    return true;
  } else if constexpr (IsShared<T>::value) {
    using E = typename IsShared<T>::elem;
    // Covers two nulls and a shared target without looking inside, so a target holding a NaN
    // equals itself here.
    if (x == y) return true;
    // Exactly one side is null at this point or neither is, since two nulls have already returned.
    if (!x || !y) return false;
    if constexpr (std::is_abstract_v<E> || std::is_void_v<E>) {
      return false;  // interfaces compare by identity
    } else {
      return EqualOf<E>(x.get(), y.get());
    }
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::elem;
    // After this check both are empty or both are full, so the next line may dereference y once x
    // is known to hold a value.
    if (x.has_value() != y.has_value()) return false;
    return !x.has_value() || EqualOf<E>(&*x, &*y);
  } else if constexpr (Described<T>) {
    return EqualRecord(TypeOf<T>(), a, b);
  } else if constexpr (EqualityComparable<T>) {
    return x == y;
  } else {
    // By address, a copy is not equal to its source.
    return a == b;
  }
}

// Branches that register a structure build and return on their own; the rest fall through to the
// BuildType call at the end.
template <typename T>
const Type* Build() {
  // Without this, const int and int would get separate descriptors.
  static_assert(!std::is_reference_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T>,
                "TypeOf takes plain value types");
  static_assert(!std::is_same_v<T, char>, "char is not a kind of the type layer; use int8_t or std::string");
  // Where int64_t is long, long long matches no scalar kind and would otherwise end up opaque.
  static_assert(!std::is_same_v<T, long long> && !std::is_same_v<T, unsigned long long>,
                "long long is a second spelling of int64; use int64_t / uint64_t");
  // OpsOf instantiates both constructors for T, so the requirement is stated here to give a
  // readable error.
  static_assert(std::is_copy_constructible_v<T> && std::is_default_constructible_v<T>,
                "values of the type layer are default-constructible and copyable");
  Type::Init init;
  init.ops = OpsOf<T>();
  if constexpr (std::is_base_of_v<NamedScalarBase, T>) {
    using U = typename T::underlying_type;
    static_assert(sizeof(T) == sizeof(U), "a named scalar holds only its value");
    constexpr Kind special = ScalarKind<T>();
    // A wrapper that is itself a scalar kind, such as Int32, keeps that kind; other named scalars
    // take the kind of the value they wrap.
    init.kind = special != Kind::Invalid ? special : ScalarKind<U>();
    static_assert(ScalarKind<U>() != Kind::Invalid, "named scalars wrap a scalar kind");
    if (special != Kind::Invalid) {
      init.text = KindName(special);
    } else {
      SetNamed(init, RawNameOf<T>());
      init.underlying = &TypeOf<U>;
    }
  } else if constexpr (ScalarKind<T>() != Kind::Invalid) {
    init.kind = ScalarKind<T>();
    init.text = KindName(init.kind);
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::elem;
    init.kind = Kind::List;
    init.elem = &TypeOf<E>;
    // The element is only stored as a function above, but its text is needed now, so its
    // descriptor is built before this one.
    init.text = "[]" + TypeOf<E>()->String();
    init.ops.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    // Elements of vector<bool> have no address, so index is not set for that list.
    if constexpr (!std::is_same_v<E, bool>) {
      init.ops.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    }
    // Growing value-initialises the new elements and may move the old ones, which invalidates
    // pointers obtained from index.
    init.ops.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
    (void)&CompositeNote<T>::noted;
    const Type* t = BuildType(std::move(init));
    // The init has been moved from, so the element is asked for again through TypeOf. Registration
    // waits until the finished descriptor exists.
    RegisterStructure(Kind::List, TypeOf<E>(), nullptr, t);
    return t;
  } else if constexpr (NamedList<T>) {
    using E = typename T::value_type;
    using V = std::vector<E, typename T::allocator_type>;
    init.kind = Kind::List;
    init.elem = &TypeOf<E>;
    SetNamed(init, RawNameOf<T>());
    // The pointer must return to T first and only then go to the base, since a void pointer may be
    // cast back only to the type it came from.
    init.ops.len = [](const void* p) { return static_cast<const V*>(static_cast<const T*>(p))->size(); };
    if constexpr (!std::is_same_v<E, bool>) {
      init.ops.index = [](void* p, size_t i) -> void* { return &(*static_cast<V*>(static_cast<T*>(p)))[i]; };
    }
    init.ops.resize = [](void* p, size_t n) { static_cast<V*>(static_cast<T*>(p))->resize(n); };
  } else if constexpr (IsStdArray<T>::value) {
    using E = typename IsStdArray<T>::elem;
    init.kind = Kind::Array;
    init.elem = &TypeOf<E>;
    init.len = IsStdArray<T>::len;
    init.text = "[" + std::to_string(init.len) + "]" + TypeOf<E>()->String();
    // The length is part of the type, so the argument is ignored; no resize is set for arrays.
    init.ops.len = [](const void*) { return IsStdArray<T>::len; };
    init.ops.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::key;
    using V = typename IsMap<T>::mapped;
    init.kind = Kind::Map;
    init.key = &TypeOf<K>;
    init.elem = &TypeOf<V>;
    init.text = "map[" + TypeOf<K>()->String() + "]" + TypeOf<V>()->String();
    init.ops.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    // The callback receives a mutable value even though the map arrives as const; keys stay const.
    init.ops.map_for_each = [](const void* m, void* ctx, void (*fn)(void*, const void*, void*)) {
      for (auto& [k, v] : *const_cast<T*>(static_cast<const T*>(m))) fn(ctx, &k, &v);
    };
    init.ops.map_find = [](void* m, const void* k) -> void* {
      auto& mm = *static_cast<T*>(m);
      auto it = mm.find(*static_cast<const K*>(k));
      return it == mm.end() ? nullptr : &it->second;
    };
    // A missing key is inserted with a value-initialised value; an existing one keeps its value.
    init.ops.map_emplace = [](void* m, const void* k) -> void* {
      return &(*static_cast<T*>(m))[*static_cast<const K*>(k)];
    };
    init.ops.map_erase = [](void* m, const void* k) { static_cast<T*>(m)->erase(*static_cast<const K*>(k)); };
    if constexpr (std::is_same_v<K, std::string>) {
      // Combines lookup and insertion: the result points at the value, and fresh tells whether it
      // was just added.
      init.ops.map_emplace_text = [](void* m, std::string_view k, bool* fresh) -> void* {
        auto& mm = *static_cast<T*>(m);
        std::string key(k);
        if constexpr (IsMap<T>::ordered) {
          auto at = mm.end();
          // If the last key sorts before the new one, the end is already the right place and the
          // search is skipped. With keys a and c, d is appended at once, while b and c go on to
          // lower_bound.
          if (!mm.empty() && !mm.key_comp()(std::prev(at)->first, key)) {
            at = mm.lower_bound(key);
            // lower_bound gives the first key not less than ours, so if ours is not less than it
            // either, they are equal. In the example c is found here, while b stops at c and uses
            // it as the hint.
            if (at != mm.end() && !mm.key_comp()(key, at->first)) {
              *fresh = false;
              return &at->second;
            }
          }
          *fresh = true;
          // The exact hint avoids a second search, and the empty tuple builds the value in place
          // without a temporary.
          return &mm.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::tuple<>())
                      ->second;
        } else {
          // operator[] does not say whether it inserted, so growth of the map is the evidence.
          const size_t before = mm.size();
          void* slot = &mm[std::move(key)];
          *fresh = mm.size() != before;
          return slot;
        }
      };
    }
    if constexpr (IsMap<T>::ordered) (void)&CompositeNote<T>::noted;
    const Type* t = BuildType(std::move(init));
    // An unordered map has the same text and the same kind, key and element as the ordered one, so
    // only the ordered form stands for that structure.
    if constexpr (IsMap<T>::ordered) RegisterStructure(Kind::Map, TypeOf<V>(), TypeOf<K>(), t);
    return t;
  } else if constexpr (IsInterfaceRef<T>()) {
    // A reference to an abstract contract is an interface named after it.
    init.kind = Kind::Interface;
    SetNamed(init, RawNameOf<typename IsShared<T>::elem>());
  } else if constexpr (IsShared<T>::value) {
    using E = typename IsShared<T>::elem;
    init.kind = Kind::Pointer;
    init.elem = &TypeOf<E>;
    init.text = "*" + TypeOf<E>()->String();
    init.ops.deref = [](void* p) -> void* { return static_cast<T*>(p)->get(); };
    // A target without a default constructor can still be read and reset, but gets no alloc.
    if constexpr (std::is_default_constructible_v<E>) {
      // Points this reference at a new value; other holders of the previous target keep it.
      init.ops.alloc = [](void* p) -> void* {
        auto& sp = *static_cast<T*>(p);
        sp = std::make_shared<E>();
        return sp.get();
      };
    }
    init.ops.reset = [](void* p) { static_cast<T*>(p)->reset(); };
    (void)&CompositeNote<T>::noted;
    if constexpr (DeclaresImplements<E>) {
      ImplementsBuilder<E> b;
      RavoImplements(b);
      init.implements = b.Take();
    }
    const Type* t = BuildType(std::move(init));
    // Only references to non-abstract types get here, as interfaces were taken by the branch
    // above.
    RegisterStructure(Kind::Pointer, TypeOf<E>(), nullptr, t);
    return t;
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::elem;
    init.kind = Kind::Optional;
    init.elem = &TypeOf<E>;
    // Reads the same as a shared_ptr to E; the kind tells them apart, and an optional is not
    // entered in the structural table.
    init.text = "*" + TypeOf<E>()->String();
    init.ops.deref = [](void* p) -> void* {
      auto& o = *static_cast<T*>(p);
      return o ? &*o : nullptr;
    };
    // Destroys a value already held before making the new one, so pointers from an earlier deref
    // become invalid.
    init.ops.alloc = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    init.ops.reset = [](void* p) { static_cast<T*>(p)->reset(); };
  } else if constexpr (Described<T>) {
    init.kind = Kind::Struct;
    SetNamed(init, RawNameOf<T>());
    RecordBuilder<T> b;
    RavoDescribe(b);
    init.fields = b.Take();
  } else {
    // Types that matched nothing else still get a name and the basic operations, but no view of
    // their contents.
    init.kind = Kind::Opaque;
    SetNamed(init, RawNameOf<T>());
  }
  return BuildType(std::move(init));
}

}  // namespace types_internal

template <typename T>
const Type* TypeOf() {
  // Initialised once even with concurrent callers, so the pointer is the same on each call.
  // Build<T> must not call TypeOf<T>() again on the same thread, directly or through an element,
  // because re-entering this initialiser is undefined.
  static const Type* const t = types_internal::Build<T>();
  return t;
}

// The calls are made for their effect: each builds its descriptor now, and the vector, map and
// non-interface reference forms also enter the structural table. Repeating the call costs only the
// static checks.
template <typename T>
void PreDescribe() {
  TypeOf<T>();
  TypeOf<std::vector<T>>();
  TypeOf<std::map<std::string, T>>();
  TypeOf<std::shared_ptr<T>>();
  TypeOf<std::vector<std::shared_ptr<T>>>();
  TypeOf<std::map<std::string, std::shared_ptr<T>>>();
}

}  // namespace ravo
