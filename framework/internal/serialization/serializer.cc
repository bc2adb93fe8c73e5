/*
 * Converts typed values to self-describing JSON records and back. Marshal runs an Encoder that
 * appends to one string and describes a value's type just where the static type does not settle
 * it: at the top and in interface positions. Unmarshal validates the text as a RawJSON view, lets
 * a Decoder build a fresh value from the descriptions or the static types, and then assigns that
 * value to the destination. Both directions share the members Type, JSONValue, SliceValues and
 * MapValues, so a change to the form on one side needs its match on the other.
 */
#include "ravo/framework/internal/serialization/serializer.h"

#include <optional>
#include <vector>

#include "ravo/framework/internal/serialization/assign.h"
#include "ravo/framework/internal/serialization/raw_json.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::serialization {
namespace {

// Writes the member names of one JSON object, with the commas between them.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}
  // Writes the comma, the quoted name and the colon; the caller must append the value before the
  // next call. The name is not escaped, so it has to be a plain literal.
  void operator()(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      // n is the number of continuation bytes and min the smallest code point that needs this
      // length. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9, which passes; C0 80 gives 0,
      // which is below 0x80 and is refused as overlong.
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
      return false;
    }
    // The sequence needs n + 1 bytes including the lead. The subtraction cannot wrap because i is
    // below the size here.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A JSON string cannot carry text that is not UTF-8 (bytes kept in a
// string, such as an encoded checkpoint) without loss; such a value is
// written as {"Base64":"..."} in its place and read back byte for byte.
Result<std::string> StringValueJSON(std::string_view s) {
  if (ValidUTF8(s)) return MarshalJSON(std::string(s));
  auto b64 = MarshalJSON(std::vector<uint8_t>(s.begin(), s.end()));
  if (!b64.ok()) return b64.error();
  // Ordinary text becomes a quoted JSON string, so an object in the place of a string value is
  // enough for the decoder to recognise this form.
  return "{\"Base64\":" + *b64 + "}";
}

// An encoding error for a type missing from the registry, with the remedy.
Error UnknownType(const std::string& type) {
  return Errorf("unknown type: %v (register it once before it is encoded: "
                "ravo::schema::RegisterName<T>(\"a stable name\") or ravo::schema::Register<T>())",
                type);
}
Error UnknownType(const Type* t) { return UnknownType(t ? t->String() : std::string("<nil>")); }

// ---- encoding ----

Error Describe(std::string& out, const Type* t) {
  // Builds the description from the outside in. A map from string to lists of pointers to int
  // becomes
  // {"MapKeyType":{"SimpleType":"_ravo_string"},"MapValueType":{"SliceValueType":{"PointerNum":1,"SimpleType":"_ravo_int"}}}.
  // On an error the text is left half written, which is harmless because Marshal then drops the
  // whole string.
  uint32_t n = 0;
  while (IsPointerKind(t)) {
    ++n;
    t = t->Elem();
  }
  out += '{';
  MemberWriter member(out);
  if (n) {
    member("PointerNum");
    out += std::to_string(n);
  }
  if (t->kind() == Kind::Map) {
    member("MapKeyType");
    if (Error e = Describe(out, t->Key())) return e;
    member("MapValueType");
    if (Error e = Describe(out, t->Elem())) return e;
  } else if (t->kind() == Kind::List || t->kind() == Kind::Array) {
    // An array is described like a list and its length is not written, so Restore yields a list
    // type for it.
    member("SliceValueType");
    if (Error e = Describe(out, t->Elem())) return e;
  } else {
    // Structs inside a composite are named under SimpleType as well; Restore needs just the
    // registered name and accepts either member.
    const std::string* name = NameOfType(t);
    if (!name) return UnknownType(t);
    member("SimpleType");
    AppendJSONString(out, *name);
  }
  out += '}';
  return nullptr;
}

// Appends records to a string owned by the caller. Encode calls itself for elements, map values
// and fields, passing their declared type as the static type, and that decides whether the nested
// record describes itself.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  // Writes the record of the value (t, p) at a position of static type `st`
  // (null at the top).
  Error Encode(const Type* t, const void* p, const Type* st) {
    // The content replaces the Any, but st still names the interface type, so the record below
    // gets a type description. An empty Any has no type and becomes null.
    if (t == TypeOf<Any>()) {
      const Any& a = *static_cast<const Any*>(p);
      t = a.type();
      p = a.data();
    }
    if (!t) {
      out_ += "null";
      return nullptr;
    }
    const bool unspecific = !st || st->IsInterface();
    // Null is enough for a zero value when the position already fixes the type. In an interface
    // position it would lose the type, so an int 0 is null in an int field but
    // {"Type":{"SimpleType":"_ravo_int"},"JSONValue":0} inside an Any.
    if (!unspecific && t->IsZero(p)) {
      out_ += "null";
      return nullptr;
    }
    uint32_t levels = 0;
    while (IsPointerKind(t)) {
      ++levels;
      // Counts the levels while walking to the pointed-to value. The const_cast is there because
      // deref takes a mutable pointer; the encoder just reads through it.
      void* q = t->ops().deref(const_cast<void*>(p));
      if (!q) {
        const Type* base = BaseType(t);
        out_ += '{';
        if (unspecific) {
          const std::string* name = NameOfType(base);
          if (!name) return UnknownType(base);
          // A null pointer is labelled SimpleType even when its base is a struct. The decoder then
          // reads the JSON null into the pointer type, whereas its StructType path would allocate
          // every level and lose the null.
          out_ += "\"Type\":{\"PointerNum\":" + std::to_string(levels) + ",\"SimpleType\":";
          AppendJSONString(out_, *name);
          out_ += "},";
        }
        out_ += "\"JSONValue\":null}";
        return nullptr;
      }
      t = t->Elem();
      p = q;
    }

    out_ += '{';
    MemberWriter member(out_);
    // Leaves the Type object open: the caller appends the value of the kind member and then the
    // closing brace. With one pointer level and StructType it writes
    // "Type":{"PointerNum":1,"StructType": and stops there.
    auto typeHeader = [&](const char* kindMember) -> Error {
      member("Type");
      out_ += '{';
      if (levels) out_ += "\"PointerNum\":" + std::to_string(levels) + ",";
      out_ += '"';
      out_ += kindMember;
      out_ += "\":";
      return nullptr;
    };

    // A type with its own JSON form is written as that form, whatever its kind.
    if (t->HasOwnJSON()) {
      if (unspecific) {
        const std::string* name = NameOfType(t);
        if (!name) return UnknownType(t);
        typeHeader("SimpleType");
        AppendJSONString(out_, *name);
        out_ += '}';
      }
      std::string text;
      // The text goes into the record as it stands, so json_marshal has to deliver one complete
      // JSON value.
      if (Error e = t->ops().json_marshal(p, &text)) return e;
      member("JSONValue");
      out_ += text;
      out_ += '}';
      return nullptr;
    }

    switch (t->kind()) {
      case Kind::List:
      case Kind::Array: {
        if (unspecific) {
          typeHeader("SliceValueType");
          if (Error e = Describe(out_, t->Elem())) return e;
          out_ += '}';
        }
        ValueRef r(t, const_cast<void*>(p));
        size_t n = r.Len();
        // An empty list gets no SliceValues member, which FillList reads as nothing to add. Its
        // type description, if one was needed, has already been written.
        if (n) {
          member("SliceValues");
          out_ += '[';
          for (size_t i = 0; i < n; ++i) {
            if (i) out_ += ',';
            ValueRef e = r.Index(i);
            if (!e.valid()) return Errorf("unsupported list element type: %s", t->String());
            // The declared element type is passed on, so elements of a list of Any describe
            // themselves while those of a list of int do not.
            if (Error err = Encode(e.type(), e.ptr(), t->Elem())) return err;
          }
          out_ += ']';
        }
        break;
      }
      case Kind::Map: {
        if (unspecific) {
          member("Type");
          out_ += '{';
          if (levels) out_ += "\"PointerNum\":" + std::to_string(levels) + ",";
          out_ += "\"MapKeyType\":";
          if (Error e = Describe(out_, t->Key())) return e;
          out_ += ",\"MapValueType\":";
          if (Error e = Describe(out_, t->Elem())) return e;
          out_ += '}';
        }
        ValueRef r(t, const_cast<void*>(p));
        if (r.MapLen()) {
          member("MapValues");
          out_ += '{';
          bool firstEntry = true;
          Error failed;
          r.MapRange([&](ValueRef k, ValueRef v) {
            // The callback has no way to stop the walk, so after the first failure the remaining
            // entries are skipped and the error is returned once MapRange is done.
            if (failed) return;
            auto keyText = MarshalJSON(k);
            if (!keyText.ok()) {
              failed = Errorf("marshaling map key[%v] fail: %v", FormatValue(k.type(), k.ptr()), keyText.error());
              return;
            }
            if (!firstEntry) out_ += ',';
            firstEntry = false;
            // The key's JSON text becomes a member name and is therefore quoted a second time: the
            // string key a is written as "\"a\"", the integer key 7 as "7". FillMap parses the
            // name as JSON to get the key back.
            AppendJSONString(out_, *keyText);
            out_ += ':';
            failed = Encode(v.type(), v.ptr(), t->Elem());
          });
          if (failed) return failed;
          out_ += '}';
        }
        break;
      }
      case Kind::Struct: {
        if (unspecific) {
          const std::string* name = NameOfType(t);
          if (!name) return UnknownType(t);
          typeHeader("StructType");
          AppendJSONString(out_, *name);
          out_ += '}';
        }
        bool any = false;
        for (const Field& f : t->Fields()) {
          // Unexported fields are left out, and FillRecord refuses a record that names one.
          if (!f.exported) continue;
          // MapValues is opened at the first exported field, so a struct without such fields gets
          // no MapValues member at all.
          if (!any) {
            member("MapValues");
            out_ += '{';
            any = true;
          } else {
            out_ += ',';
          }
          AppendJSONString(out_, f.name);
          out_ += ':';
          if (Error e = Encode(f.type(), f.Get(p), f.type())) return e;
        }
        if (any) out_ += '}';
        break;
      }
      case Kind::Interface:
      case Kind::Opaque:
        return UnknownType(t);
      default: {
        if (unspecific) {
          const std::string* name = NameOfType(t);
          if (!name) return UnknownType(t);
          typeHeader("SimpleType");
          AppendJSONString(out_, *name);
          out_ += '}';
        }
        ValueRef ref(t, const_cast<void*>(p));
        // The underlying kind is tested so that named string types also get the treatment for
        // bytes that are not UTF-8.
        auto text = t->Underlying()->kind() == Kind::String ? StringValueJSON(ref.Str()) : MarshalJSON(ref);
        if (!text.ok()) return text.error();
        member("JSONValue");
        out_ += *text;
      }
    }
    out_ += '}';
    return nullptr;
  }

 private:
  std::string& out_;
};

// ---- decoding ----

Result<const Type*> AddPointers(const Type* t, uint64_t levels) {
  // Wraps t one level at a time, so 2 levels turn T into **T and 0 levels return t itself. It
  // fails as soon as a needed pointer type cannot be had.
  for (uint64_t i = 0; i < levels; ++i) {
    const Type* p = Type::PointerTo(t);
    if (!p) return Errorf("unknown type: %s", "*" + t->String());
    t = p;
  }
  return t;
}

uint64_t PointerNum(const RawJSON& desc) {
  auto n = desc.Member("PointerNum");
  // A missing count, or one that is not an unsigned integer, means no pointer levels.
  return n ? n->Uint().value_or(0) : 0;
}

// A registration name as written; a non-string is taken as its own text so
// that it fails as an unknown name.
std::string NameText(const RawJSON& v) {
  auto s = v.String();
  return s.ok() ? *s : v.dump();
}

// Keeps no state between calls. Decode builds a value from one record and hands its members to
// FillList, FillMap or FillRecord, which call Decode for each nested record one level deeper and
// assign the result into its slot.
class Decoder {
 public:
  // Decodes `rec` at a position of static type `st`; absent for null.
  Result<Any> Decode(const RawJSON& rec, const Type* st, int depth) {
    // Bounds the recursion: a record at exactly kMaxDecodeDepth is still decoded, one level more
    // is refused.
    if (depth > kMaxDecodeDepth) return Error::New("data nested too deeply");
    // Null comes back as an Any without a value, since it carries no type of its own; the caller
    // decides what that means for its slot.
    if (rec.is_null()) return Any();
    if (!rec.is_object()) return Errorf("unexpected record: %s", rec.dump());
    // A type description takes precedence over st. The result may then differ in type from the
    // position it is for, and AssignInto has the final say on whether it fits.
    if (auto typ = rec.Member("Type")) {
      if (!typ->is_object()) return Errorf("unexpected type description: %s", typ->dump());
      uint64_t levels = PointerNum(*typ);
      if (auto simple = typ->Member("SimpleType")) {
        std::string name = NameText(*simple);
        const Type* base = TypeByName(name);
        if (!base) return Errorf("unknown type key: %v", name);
        auto t = AddPointers(base, levels);
        if (!t.ok()) return t.error();
        // SimpleType covers plain values, types with their own JSON form and null pointers, all of
        // which keep their content in JSONValue.
        return ReadJSON(rec, *t, true);
      }
      auto structType = typ->Member("StructType");
      if (!structType) {
        // A map when a key type is described, else a list; pointer levels
        // above them are not restored.
        auto t = Restore(*typ, depth + 1, /*withPointers=*/false);
        if (!t.ok()) return t.error();
        Any v = Any::Zero(*t);
        // The depth is passed unchanged because the fill methods add the level themselves when
        // they decode a nested record.
        Error e = (*t)->kind() == Kind::Map ? FillMap(rec, v.Edit(), depth) : FillList(rec, v.Edit(), depth);
        if (e) return e;
        return v;
      }
      std::string name = NameText(*structType);
      const Type* base = TypeByName(name);
      if (!base) return Errorf("unknown type key: %v", name);
      auto t = AddPointers(base, levels);
      if (!t.ok()) return t.error();
      Any v = Any::Zero(*t);
      // Each Alloc creates the target of one pointer level and moves r onto it, while v keeps the
      // outermost pointer. With PointerNum 1, v is a *T and r ends at the T that FillRecord fills.
      ValueRef r = v.Edit();
      while (IsPointerKind(r.type())) r = r.Alloc();
      // The name comes from the data and can belong to a registered type that is not a struct.
      if (r.kind() != Kind::Struct) return Errorf("unmarshal type[%s] fail: %v", base->String(), "not a record");
      if (Error e = FillRecord(rec, r, depth)) return e;
      return v;
    }
    // From here on the record has no description, so the static type alone decides how it is read.
    if (!st) return Error::New("empty value");
    // Only a type description can say what a value of any type holds.
    if (st->IsInterface()) return Errorf("unmarshal type[%s] fail: %v", st->String(), "no type description");
    // Tests the type as declared, pointers included; the same test is repeated further down once
    // the pointer levels have been allocated.
    if (st->HasOwnJSON()) return ReadJSON(rec, st, false);
    Any v = Any::Zero(st);
    ValueRef r = v.Edit();
    while (IsPointerKind(r.type())) {
      r = r.Alloc();
      if (!r.valid()) return Errorf("unmarshal type[%s] fail: %v", st->String(), "cannot allocate");
    }
    if (r.type()->HasOwnJSON()) {
      if (Error e = ReadInto(rec, r)) return Errorf("unmarshal type[%s] fail: %v", st->String(), e);
      return v;
    }
    switch (r.kind()) {
      case Kind::Struct:
        if (Error e = FillRecord(rec, r, depth)) return e;
        break;
      case Kind::Map:
        if (Error e = FillMap(rec, r, depth)) return e;
        break;
      case Kind::List:
      case Kind::Array:
        if (Error e = FillList(rec, r, depth)) return e;
        break;
      case Kind::Interface:
        return Errorf("unmarshal type[%s] fail: %v", st->String(), "no type description");
      default:
        if (Error e = ReadInto(rec, r)) return Errorf("unmarshal type[%s] fail: %v", st->String(), e);
    }
    return v;
  }

 private:
  static std::string_view JSONValueText(const RawJSON& rec) {
    auto v = rec.Member("JSONValue");
    // A record without JSONValue is read as if it held null.
    return v ? v->text() : std::string_view("null");
  }

  // The bytes of a string written in its {"Base64":...} form; nullopt for
  // any other JSONValue.
  static std::optional<Result<std::string>> BytesOf(const RawJSON& rec) {
    // There are three outcomes: nullopt when the value is not in this form, an error when the
    // member is there but cannot be decoded, and otherwise the bytes. Callers go on to the
    // ordinary JSON reader just in the first case.
    auto v = rec.Member("JSONValue");
    if (!v || !v->is_object()) return std::nullopt;
    auto b = v->Member("Base64");
    if (!b) return std::nullopt;
    std::vector<uint8_t> raw;
    if (Error e = UnmarshalJSON(b->text(), &raw)) return Result<std::string>(e);
    return Result<std::string>(std::string(raw.begin(), raw.end()));
  }

  // Reads into a slot that already exists, whereas ReadJSON creates the value itself. Strings try
  // the Base64 form first, because the typed reader would be handed an object where it needs a
  // string.
  static Error ReadInto(const RawJSON& rec, ValueRef r) {
    if (r.type()->Underlying()->kind() == Kind::String) {
      if (auto bytes = BytesOf(rec)) {
        if (!bytes->ok()) return bytes->error();
        r.SetString(std::move(*bytes).value());
        return nullptr;
      }
    }
    return UnmarshalJSON(JSONValueText(rec), r);
  }

  // A fresh value of `t` read from the record's JSONValue.
  static Result<Any> ReadJSON(const RawJSON& rec, const Type* t, bool withData) {
    Any v = Any::Zero(t);
    std::string_view text = JSONValueText(rec);
    if (t->Underlying()->kind() == Kind::String) {
      if (auto bytes = BytesOf(rec)) {
        if (!bytes->ok()) return Errorf("unmarshal type[%s] fail: %v", t->String(), bytes->error());
        v.Edit().SetString(std::move(*bytes).value());
        return v;
      }
    }
    if (Error e = UnmarshalJSON(text, v.Edit())) {
      // The raw text is added to the message just for records that describe their own type.
      if (withData) return Errorf("unmarshal type[%s] fail: %v, data: %s", t->String(), e, text);
      return Errorf("unmarshal type[%s] fail: %v", t->String(), e);
    }
    return v;
  }

  // The inverse of Describe: rebuilds a type from its description, innermost parts first.
  // {"SliceValueType":{"PointerNum":1,"SimpleType":"_ravo_int"}} restores int, wraps it in one
  // pointer and returns the list of that.
  Result<const Type*> Restore(const RawJSON& desc, int depth, bool withPointers) {
    if (depth > kMaxDecodeDepth) return Error::New("data nested too deeply");
    if (!desc.is_object()) return Error::New("empty value");
    // Decode passes false for the outermost description; nested keys, values and elements keep
    // their pointer levels.
    uint64_t levels = withPointers ? PointerNum(desc) : 0;
    auto simple = desc.Member("SimpleType");
    if (!simple) simple = desc.Member("StructType");
    const Type* t = nullptr;
    if (simple) {
      std::string name = NameText(*simple);
      t = TypeByName(name);
      if (!t) return Errorf("unknown type: %s", name);
    } else if (auto k = desc.Member("MapKeyType")) {
      auto v = desc.Member("MapValueType");
      // A map description needs both halves; a key type alone is an error.
      if (!v) return Error::New("empty value");
      auto kt = Restore(*k, depth + 1, true);
      if (!kt.ok()) return kt.error();
      auto vt = Restore(*v, depth + 1, true);
      if (!vt.ok()) return vt.error();
      t = Type::MapOf(*kt, *vt);
      if (!t) return Errorf("unknown type: %s", "map[" + (*kt)->String() + "]" + (*vt)->String());
    } else if (auto e = desc.Member("SliceValueType")) {
      auto et = Restore(*e, depth + 1, true);
      if (!et.ok()) return et.error();
      t = Type::ListOf(*et);
      if (!t) return Errorf("unknown type: %s", "[]" + (*et)->String());
    } else {
      return Error::New("empty value");
    }
    return AddPointers(t, levels);
  }

  Error FillList(const RawJSON& rec, ValueRef list, int depth) {
    auto vals = rec.Member("SliceValues");
    const Type* et = list.type()->Elem();
    // Without SliceValues the list stays as it was created, which is the zero value.
    if (!vals) return nullptr;
    if (!vals->is_array()) return Errorf("unmarshal slice[%s] fail: %v", et->String(), "not a list");
    const bool fixed = list.kind() == Kind::Array;
    size_t i = 0;
    return vals->ForEachElement([&](const RawJSON& item) -> Error {
      auto v = Decode(item, et, depth + 1);
      if (!v.ok()) return Errorf("unmarshal slice[%s] fail: %v", et->String(), v.error());
      if (fixed) {
        // A fixed-length array takes elements by position; extra ones are dropped.
        if (i >= list.Len()) return nullptr;
        // The index moves on with each stored element. Two elements for an array of length 3 fill
        // positions 0 and 1 and leave position 2 at its zero value.
        if (Error e = AssignInto(list.Index(i++), *v)) return Errorf("unmarshal slice[%s] fail: %v", et->String(), e);
        return nullptr;
      }
      // The slot is added after the element has been decoded, so a record that fails to decode
      // adds nothing to the list.
      ValueRef slot = list.Append();
      if (!slot.valid()) return Errorf("unmarshal slice[%s] fail: %v", et->String(), "unsupported element");
      if (Error e = AssignInto(slot, *v)) return Errorf("unmarshal slice[%s] fail: %v", et->String(), e);
      return nullptr;
    });
  }

  Error FillMap(const RawJSON& rec, ValueRef m, int depth) {
    auto vals = rec.Member("MapValues");
    if (!vals) return nullptr;
    if (!vals->is_object()) return Errorf("unmarshal map value fail: %v", "not an object");
    const Type* kt = m.type()->Key();
    const Type* vt = m.type()->Elem();
    return vals->ForEachMember([&](const std::string& keyText, const RawJSON& value) -> Error {
      Any key = Any::Zero(kt);
      // The member name is itself JSON text, already unquoted once by ForEachMember: for a string
      // key it still holds the inner quotes, for an integer key just the digits.
      if (Error e = UnmarshalJSON(keyText, key.Edit())) {
        return Errorf("unmarshal map key[%v] to type[%s] fail: %v", keyText, kt->String(), e);
      }
      auto v = Decode(value, vt, depth + 1);
      if (!v.ok()) return Errorf("unmarshal map value fail: %v", v.error());
      if (Error e = AssignInto(m.MapEmplace(key), *v)) return Errorf("unmarshal map value fail: %v", e);
      return nullptr;
    });
  }

  Error FillRecord(const RawJSON& rec, ValueRef r, int depth) {
    // Fields that the record does not name keep the zero values they were created with.
    auto vals = rec.Member("MapValues");
    if (!vals) return nullptr;
    if (!vals->is_object()) return Errorf("unmarshal map fail, cannot find field: %v", "not an object");
    return vals->ForEachMember([&](const std::string& name, const RawJSON& value) -> Error {
      const Field* f = r.type()->FieldByName(name);
      if (!f) return nullptr;  // fields no longer on the type are ignored
      if (!f->exported) return Errorf("unmarshal map fail, can not set field %v", name);
      // The slot refers to the field's storage inside r, so assigning to it changes the record
      // directly.
      ValueRef slot(f->type(), f->Get(r.ptr()));
      auto v = Decode(value, f->type(), depth + 1);
      if (!v.ok()) return Errorf("unmarshal map field[%v] fail: %v", name, v.error());
      if (Error e = AssignInto(slot, *v)) return Errorf("unmarshal map field[%v] fail: %v", name, e);
      return nullptr;
    });
  }
};

}  // namespace

Result<std::string> InternalSerializer::Marshal(const Any& v) const {
  std::string out;
  Encoder enc(out);
  // The null static type makes the outermost record describe itself. An Any without a value is
  // written as plain null.
  if (Error e = enc.Encode(v.type(), v.data(), nullptr)) return e;
  return out;
}

Error InternalSerializer::Unmarshal(std::string_view data, ValueRef dst) const {
  try {
    // Exceptions derived from std::exception that are thrown while decoding or assigning are
    // turned into ordinary errors here.
    return UnmarshalImpl(data, dst);
  } catch (const std::exception& e) {
    return Errorf("failed to unmarshal: %w", Error::New(e.what()));
  }
}

Error InternalSerializer::UnmarshalImpl(std::string_view data, ValueRef dst) const {
  if (!dst.valid()) return Error::New("failed to unmarshal: value must be a non-nil pointer");
  // Every record level takes up to three levels of JSON nesting.
  std::vector<uint32_t> ends;
  auto rec = RawJSON::Parse(data, kMaxDecodeDepth * 3, &ends);
  if (!rec.ok()) return Errorf("failed to unmarshal: %w", rec.error());
  Decoder dec;
  // Decoding works on a fresh value, so an error in the text leaves dst untouched.
  auto v = dec.Decode(*rec, dst.type(), 0);
  if (!v.ok()) return Errorf("failed to unmarshal: %w", v.error());
  if (!v->has_value()) {
    // A top-level null resets dst instead of leaving its earlier content in place.
    dst.SetZero();
    return nullptr;
  }
  if (Error e = AssignInto(dst, *v)) {
    return Errorf("failed to unmarshal: cannot assign %s to %s", v->type()->String(), dst.type()->String());
  }
  return nullptr;
}

}  // namespace ravo::serialization
