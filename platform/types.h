// The run-time type layer.
//
// C++ has no reflection, yet the checkpoint encoder, the graph's type checks,
// field mapping and schema inference need to look at values whose types are
// only known at run time. This header gives every type used with `Any` one
// process-unique descriptor (`const Type*`, from `TypeOf<T>()`) that knows:
//
//   - its kind, its canonical text and, for named types, its namespace path
//     and bare name;
//   - element, key and value types of lists, arrays, maps, references and
//     optionals;
//   - a record's fields in declaration order, with names and tags;
//   - how to construct, copy, assign, destroy, compare and zero-test a value;
//   - how to read and write scalars, fields, elements and map entries through
//     an untyped pointer.
//
// Kinds and their C++ forms (fixed here once, for the whole project):
//
//   kind        C++ type                 canonical text
//   Bool        bool                     bool
//   Int         int (the native integer) int
//   Int8        int8_t                   int8
//   Int16       int16_t                  int16
//   Int32       ravo::Int32              int32     (int is taken by Int)
//   Int64       int64_t                  int64
//   Uint        unsigned int             uint
//   Uint8       uint8_t                  uint8
//   Uint16      uint16_t                 uint16
//   Uint32      ravo::Uint32             uint32    (unsigned is taken by Uint)
//   Uint64      uint64_t                 uint64
//   Uintptr     ravo::Uintptr            uintptr   (uint64_t is taken)
//   Float32     float                    float32
//   Float64     double                   float64
//   Complex64   std::complex<float>      complex64
//   Complex128  std::complex<double>     complex128
//   String      std::string              string
//   List        std::vector<E>           []E
//               a record deriving from std::vector<E> and adding no data
//                                        (a named list, printed by its name)
//   Array       std::array<E, N>         [N]E
//   Map         std::map<K, V>           map[K]V
//               std::unordered_map<K, V> map[K]V  (not in the structural table)
//   Pointer     std::shared_ptr<E>       *E
//   Optional    std::optional<E>         *E       (a nullable value; encoders
//                                                   treat it as a pointer level)
//   Interface   ravo::Any                interface {}
//               ravo::Error              error
//   Struct      a record described with RAVO_DESCRIBE
//   Opaque      anything else that is copyable (functions, handles)
//
// `char`, `long long` and `unsigned long long` are rejected at compile time:
// each would be a second C++ spelling of a kind above.
//
// Named types print as "<last namespace>.<Name>" (for example "schema.Message");
// their namespace path is the full C++ namespace ("ravo::schema"). Types in the
// global namespace print as their bare name. Unnamed composites print in the
// forms of the table ("[]string", "map[string]interface {}", "*schema.Message").
//
// Named scalar types (a role, a part kind) derive from `NamedScalar<U>`: they
// are distinct C++ types with the kind of U, so that registries can tell them
// from plain strings and integers.
//
// The structural table: every `TypeOf<std::vector<E>>`, `TypeOf<std::map<K,V>>`
// and `TypeOf<std::shared_ptr<E>>` enters itself under (kind, element, key)
// when first described, so a decoder holding only descriptors can find the
// list, map or reference type made of them (`Type::ListOf`, `MapOf`,
// `PointerTo`). Every such composite that the program names anywhere is noted
// while the program starts, and a lookup that misses describes the noted ones
// first, so the answer does not depend on what the process happened to use
// before. A composite the program never names is made at run time: a dynamic
// list, map or reference over the given descriptors, which reads, writes,
// copies, compares and prints like the compiled one (it cannot be taken out
// with `Any::As<T>`, since no code names T). `PreDescribe<T>()` describes the
// usual composites of T at once.
//
// Thread-safety: descriptors are immutable once built; `TypeOf` may be called
// concurrently (function-local statics). The structural table has its own lock
// and is only touched when a descriptor is first built or looked up by
// structure.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravo/platform/error.h"

namespace ravo {

class Any;
class Type;

enum class Kind : uint8_t {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
  Array,
  List,
  Map,
  Struct,
  Pointer,
  Optional,
  Interface,
  Opaque,
};

// The kind's lower-case name ("int64", "struct", "ptr", ...).
const char* KindName(Kind k);

bool IsSignedIntKind(Kind k);
bool IsUnsignedIntKind(Kind k);
bool IsFloatKind(Kind k);
bool IsComplexKind(Kind k);

// Base of named scalar types. The value lives in `value`, the only member, so
// a pointer to the record is a pointer to its value.
struct NamedScalarBase {};

template <typename U>
struct NamedScalar : NamedScalarBase {
  using underlying_type = U;
  U value{};

  NamedScalar() = default;
  NamedScalar(U v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  template <typename C, typename = std::enable_if_t<std::is_same_v<U, std::string> &&
                                                    std::is_convertible_v<C, std::string_view>>>
  NamedScalar(const C& s) : value(std::string(std::string_view(s))) {}  // NOLINT

  const U& get() const { return value; }
  operator const U&() const { return value; }  // NOLINT
  bool empty() const
    requires std::is_same_v<U, std::string>
  {
    return value.empty();
  }
};

template <typename T>
  requires std::is_base_of_v<NamedScalarBase, T>
bool operator==(const T& a, const T& b) {
  return a.value == b.value;
}
template <typename T>
  requires std::is_base_of_v<NamedScalarBase, T>
bool operator<(const T& a, const T& b) {
  return a.value < b.value;
}

// Declares a named scalar type over U in the current namespace.
#define RAVO_NAMED_SCALAR(Name, U)        \
  struct Name : ::ravo::NamedScalar<U> {  \
    using ::ravo::NamedScalar<U>::NamedScalar; \
  }

// The three integer kinds whose natural C++ spelling is taken by another kind.
RAVO_NAMED_SCALAR(Int32, int);
RAVO_NAMED_SCALAR(Uint32, unsigned);
RAVO_NAMED_SCALAR(Uintptr, uint64_t);

// An interface implemented by a reference type: `std::shared_ptr<Derived>`
// may stand where `std::shared_ptr<Base>` is expected, and a
// `std::shared_ptr<Base>` that refers to a Derived may be taken as one.
// Declared with RAVO_IMPLEMENTS (below).
struct Implementation {
  const Type* (*iface)() = nullptr;  // the descriptor of std::shared_ptr<Base>
  // *dst (a std::shared_ptr<Base>) = *src (a std::shared_ptr<Derived>).
  void (*to_interface)(const void* src, void* dst) = nullptr;
  // *dst (a std::shared_ptr<Derived>) = *src (a std::shared_ptr<Base>) when
  // it refers to a Derived; false (and *dst unchanged) otherwise.
  bool (*from_interface)(const void* src, void* dst) = nullptr;
};

// A record field. Types are resolved lazily so that records may refer to
// themselves through references.
struct Field {
  std::string name;  // declared name; an embedded record's is its type's name
  std::string tag;   // tag text, e.g. json:"location,omitempty" jsonschema:"required"
  const Type* (*type_fn)() = nullptr;
  void* (*get)(void* record) = nullptr;
  bool embedded = false;
  bool exported = true;  // hidden fields are skipped by encoders

  const Type* type() const { return type_fn(); }
  void* Get(void* record) const { return get(record); }
  const void* Get(const void* record) const { return get(const_cast<void*>(record)); }
  // The value of `key` in the tag (`key:"value"`), or nullopt when absent.
  std::optional<std::string> Tag(std::string_view key) const;
};

// Operations of one C++ type on untyped storage. Filled by the templates
// below; users go through `Type`.
struct TypeOps {
  size_t size = 0;
  size_t align = 0;
  bool inline_ok = false;  // may live inside an Any without allocation
  void (*construct)(void* dst) = nullptr;
  void (*copy_construct)(void* dst, const void* src) = nullptr;
  void (*move_construct)(void* dst, void* src) = nullptr;
  void (*destroy)(void* p) = nullptr;
  void (*assign)(void* dst, const void* src) = nullptr;
  bool (*equal)(const void* a, const void* b) = nullptr;
  std::shared_ptr<void> (*make_heap)(const void* src) = nullptr;  // copy, or zero when src is null
  // Lists and arrays.
  size_t (*len)(const void* p) = nullptr;
  void* (*index)(void* p, size_t i) = nullptr;
  void (*resize)(void* p, size_t n) = nullptr;  // lists only
  // Maps.
  void (*map_for_each)(const void* m, void* ctx, void (*fn)(void* ctx, const void* k, void* v)) = nullptr;
  void* (*map_find)(void* m, const void* key) = nullptr;
  void* (*map_emplace)(void* m, const void* key) = nullptr;  // zero value inserted when absent
  // Maps with text keys (compiled ones): map_emplace from the key's text,
  // *fresh telling whether it was absent. A key that sorts after every key
  // of an ordered map, as keys read in order do, is put at the end without
  // a search.
  void* (*map_emplace_text)(void* m, std::string_view key, bool* fresh) = nullptr;
  void (*map_erase)(void* m, const void* key) = nullptr;
  // References and optionals.
  void* (*deref)(void* p) = nullptr;  // nullptr when absent
  void* (*alloc)(void* p) = nullptr;  // replaces the target by a fresh zero value, returns it
  void (*reset)(void* p) = nullptr;   // makes it absent
  // Own JSON form (opt-in through JSONSelf<T>).
  Error (*json_marshal)(const void* p, std::string* out) = nullptr;
  Error (*json_unmarshal)(std::string_view text, void* p) = nullptr;
  // Stand-in record form for the binary checkpoint encoding (opt-in through
  // RecordForm<T>): the stand-in's type, and conversions to and from it.
  const Type* (*form_type)() = nullptr;
  Error (*to_form)(const void* p, void* form) = nullptr;
  Error (*from_form)(void* form, void* p) = nullptr;
};

class Type {
 public:
  Kind kind() const { return kind_; }
  // Canonical text, used wherever an error message prints a type.
  const std::string& String() const { return text_; }
  // Bare name of a named type ("Message"); empty for unnamed composites.
  const std::string& Name() const { return name_; }
  // Namespace path of a named type ("ravo::schema"); empty otherwise.
  const std::string& PkgPath() const { return pkg_; }

  bool IsInterface() const { return kind_ == Kind::Interface; }
  bool IsNamed() const { return !name_.empty(); }
  // Element type of lists, arrays, references and optionals; value type of maps.
  const Type* Elem() const { return elem_ ? elem_() : nullptr; }
  // Key type of maps.
  const Type* Key() const { return key_ ? key_() : nullptr; }
  // Length of fixed-size arrays.
  size_t Len() const { return len_; }
  // Fields of records, in declaration order.
  const std::vector<Field>& Fields() const { return fields_; }
  const Field* FieldByName(std::string_view name) const;
  // Named scalars: the descriptor of the underlying type; otherwise this.
  const Type* Underlying() const { return underlying_ ? underlying_() : this; }
  // Whether the type writes and reads itself as JSON.
  bool HasOwnJSON() const { return ops_.json_marshal && ops_.json_unmarshal; }
  // References to records declared with RAVO_IMPLEMENTS: the interfaces
  // they implement.
  const std::vector<Implementation>& Implementations() const { return implements_; }
  // How this reference type implements interface `iface`; nullptr when it
  // does not (or `iface` is null).
  const Implementation* ImplementationOf(const Type* iface) const;
  bool Implements(const Type* iface) const { return ImplementationOf(iface) != nullptr; }
  // The stand-in the binary checkpoint encoding writes in place of a value
  // of this type (see RecordForm); nullptr when it has none.
  const Type* FormType() const { return ops_.form_type ? ops_.form_type() : nullptr; }

  const TypeOps& ops() const { return ops_; }

  // Value operations on storage holding a value of this type.
  void Construct(void* dst) const { ops_.construct(dst); }
  void CopyConstruct(void* dst, const void* src) const { ops_.copy_construct(dst, src); }
  void Destroy(void* p) const { ops_.destroy(p); }
  void Assign(void* dst, const void* src) const { ops_.assign(dst, src); }
  // Deep equality: scalars by value, records field by field, containers by
  // element, references by what they refer to, interfaces by their contents.
  bool Equal(const void* a, const void* b) const { return ops_.equal(a, b); }
  bool IsZero(const void* p) const;

  // The structural table (see the file comment): the compiled composite when
  // the program names it, else a dynamic one. nullptr only when the parts
  // cannot form one (a map key that has no order) or the process has made too
  // many dynamic composites.
  static const Type* ListOf(const Type* elem);
  static const Type* MapOf(const Type* key, const Type* value);
  static const Type* PointerTo(const Type* elem);

  // Built by TypeOf only.
  struct Init;
  explicit Type(const Init& init);
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

 private:
  Kind kind_;
  std::string text_, name_, pkg_;
  const Type* (*elem_)() = nullptr;
  const Type* (*key_)() = nullptr;
  const Type* (*underlying_)() = nullptr;
  size_t len_ = 0;
  std::vector<Field> fields_;
  std::vector<Implementation> implements_;
  TypeOps ops_;
  std::shared_ptr<void> zero_;  // one zero value, for IsZero
};

struct Type::Init {
  Kind kind = Kind::Invalid;
  std::string text, name, pkg;
  const Type* (*elem)() = nullptr;
  const Type* (*key)() = nullptr;
  const Type* (*underlying)() = nullptr;
  size_t len = 0;
  std::vector<Field> fields;
  std::vector<Implementation> implements;
  TypeOps ops;
};

template <typename T>
const Type* TypeOf();

// Describes T and the usual composites of T ([]T, map[string]T, *T, []*T,
// map[string]*T), so that a decoder can build them from descriptors alone.
template <typename T>
void PreDescribe();

// Opt-in own JSON form: specialise with
//   static Error Marshal(const T&, std::string* out);
//   static Error Unmarshal(std::string_view text, T* out);
template <typename T>
struct JSONSelf;

// Opt-in stand-in for the binary checkpoint encoding, for a type that cannot
// be written field by field (it holds a stream, or state that is not a field)
// and would otherwise travel as its JSON text. Specialise with
//   using Form = F;                          // a described, copyable type
//   static Error To(const T& v, F* out);
//   static Error From(F&& in, T* out);
template <typename T>
struct RecordForm;

// Builder handed to a record's description (RAVO_DESCRIBE).
template <typename T>
class RecordBuilder {
 public:
  template <typename F>
  RecordBuilder& Add(const char* name, void* (*get)(void*), const char* tag = "") {
    fields_.push_back(Field{name, tag, &TypeOf<F>, get, false, true});
    return *this;
  }
  template <typename F>
  RecordBuilder& Hidden(const char* name, void* (*get)(void*), const char* tag = "") {
    fields_.push_back(Field{name, tag, &TypeOf<F>, get, false, false});
    return *this;
  }
  template <typename B>
  RecordBuilder& Embed(const char* name, void* (*get)(void*), const char* tag = "") {
    std::string_view n(name);
    if (auto pos = n.rfind("::"); pos != std::string_view::npos) n = n.substr(pos + 2);
    fields_.push_back(Field{std::string(n), tag, &TypeOf<B>, get, true, true});
    return *this;
  }
  std::vector<Field> Take() { return std::move(fields_); }

 private:
  std::vector<Field> fields_;
};

// Describes the fields of record T; write it in T's namespace, after T:
//
//   struct Point { int X; std::string Label; };
//   RAVO_DESCRIBE(Point, RAVO_FIELD(X, R"(json:"x")"), RAVO_FIELD(Label))
//
// RAVO_EMBED(Base) lists a base record whose fields belong to T as an
// embedded record; RAVO_HIDDEN(name) lists a field encoders must skip.
// RAVO_REGISTER_ON_INCLUDE(fn): for a header that declares types its
// library registers (for checkpoints, say). Every file that includes the
// header calls `fn`, which must be safe to call many times, while its static
// objects are made, before main. Because the call names `fn`, the linker keeps
// the code that registers in static and shared builds alike; a static object
// in the library's own .cc file alone is dropped from a static library when
// nothing else in that file is used.
#define RAVO_REGISTER_ON_INCLUDE(fn) RAVO_REGISTER_ON_INCLUDE_AT(fn, __COUNTER__)
#define RAVO_REGISTER_ON_INCLUDE_AT(fn, n) RAVO_REGISTER_ON_INCLUDE_NAMED(fn, n)
#define RAVO_REGISTER_ON_INCLUDE_NAMED(fn, n)                              \
  namespace {                                                              \
  [[maybe_unused]] const bool ravoRegisteredOnInclude##n = (fn(), true);  \
  }

#define RAVO_DESCRIBE(T, ...)                                                            \
  [[maybe_unused]] inline void RavoDescribe(::ravo::RecordBuilder<T>& ravo_builder_) { \
    using RavoSelf = T;                                                                  \
    __VA_OPT__((void)(__VA_ARGS__);)                                                     \
  }
#define RAVO_FIELD(name, ...)                                                      \
  ravo_builder_.Add<decltype(RavoSelf::name)>(                                                  \
      #name, [](void* p) -> void* { return &static_cast<RavoSelf*>(p)->name; } \
      __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_HIDDEN(name, ...)                                                     \
  ravo_builder_.Hidden<decltype(RavoSelf::name)>(                                               \
      #name, [](void* p) -> void* { return &static_cast<RavoSelf*>(p)->name; } \
      __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_EMBED(Base, ...)                                                    \
  ravo_builder_.Embed<Base>(                                                                  \
      #Base,                                                                     \
      [](void* p) -> void* { return static_cast<Base*>(static_cast<RavoSelf*>(p)); } \
      __VA_OPT__(, ) __VA_ARGS__)

// Builder handed to a record's interface list (RAVO_IMPLEMENTS).
template <typename T>
class ImplementsBuilder {
 public:
  template <typename... Bases>
  ImplementsBuilder& Add() {
    (AddOne<Bases>(), ...);
    return *this;
  }
  std::vector<Implementation> Take() { return std::move(impls_); }

 private:
  template <typename B>
  void AddOne() {
    static_assert(std::is_abstract_v<B>, "RAVO_IMPLEMENTS: an interface is an abstract class");
    static_assert(std::is_convertible_v<T*, B*>,
                  "RAVO_IMPLEMENTS: the record must derive publicly and unambiguously from the interface");
    impls_.push_back(Implementation{
        &TypeOf<std::shared_ptr<B>>,
        [](const void* src, void* dst) {
          *static_cast<std::shared_ptr<B>*>(dst) = *static_cast<const std::shared_ptr<T>*>(src);
        },
        [](const void* src, void* dst) -> bool {
          std::shared_ptr<T> d = std::dynamic_pointer_cast<T>(*static_cast<const std::shared_ptr<B>*>(src));
          if (!d) return false;
          *static_cast<std::shared_ptr<T>*>(dst) = std::move(d);
          return true;
        }});
  }
  std::vector<Implementation> impls_;
};

// Declares the interfaces (abstract classes) that record T implements; write
// it in T's namespace, beside T's description:
//
//   struct Shape { virtual ~Shape() = default; virtual double Area() const = 0; };
//   struct Square : Shape { double Side = 0; double Area() const override; };
//   RAVO_DESCRIBE(Square, RAVO_FIELD(Side))
//   RAVO_IMPLEMENTS(Square, Shape)
//
// Then `std::shared_ptr<Square>` is accepted where `std::shared_ptr<Shape>` is
// expected, and a `std::shared_ptr<Shape>` holding a Square converts back (see
// `ConvertToType` in platform/any.h). That T really derives from each
// interface is checked when the program is compiled.
#define RAVO_IMPLEMENTS(T, ...)                                                              \
  [[maybe_unused]] inline void RavoImplements(::ravo::ImplementsBuilder<T>& ravo_builder_) { \
    ravo_builder_.Add<__VA_ARGS__>();                                                        \
  }

}  // namespace ravo

#include "ravo/platform/types_impl.h"
