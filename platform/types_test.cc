#include <gtest/gtest.h>

#include "ravo/platform/any.h"
#include "ravo/platform/format.h"
#include "ravo/testing/shapes.h"

namespace ravo::typestest {

RAVO_NAMED_SCALAR(Color, std::string);

struct Inner {
  int N = 0;
  std::string S;
};
RAVO_DESCRIBE(Inner, RAVO_FIELD(N, R"(json:"n,omitempty")"), RAVO_FIELD(S))

struct Base {
  std::string URL;
};
RAVO_DESCRIBE(Base, RAVO_FIELD(URL, R"(json:"url")"))

// A record that refers to itself and embeds another.
struct Node : Base {
  Color Tint;
  std::vector<std::shared_ptr<Node>> Children;
  std::map<std::string, Any> Extra;
  std::optional<int> Index;
  Inner In;
  int secret = 0;
};
RAVO_DESCRIBE(Node, RAVO_EMBED(Base), RAVO_FIELD(Tint), RAVO_FIELD(Children), RAVO_FIELD(Extra),
              RAVO_FIELD(Index, R"(json:"index,omitempty" jsonschema:"description=position")"), RAVO_FIELD(In),
              RAVO_HIDDEN(secret))

struct Opaque {
  int x = 0;
};

struct Path : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

TEST(TypeOf, KindsAndTexts) {
  struct Case {
    const Type* t;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {TypeOf<bool>(), Kind::Bool, "bool"},
      {TypeOf<int>(), Kind::Int, "int"},
      {TypeOf<int8_t>(), Kind::Int8, "int8"},
      {TypeOf<int16_t>(), Kind::Int16, "int16"},
      {TypeOf<Int32>(), Kind::Int32, "int32"},
      {TypeOf<int64_t>(), Kind::Int64, "int64"},
      {TypeOf<unsigned>(), Kind::Uint, "uint"},
      {TypeOf<uint8_t>(), Kind::Uint8, "uint8"},
      {TypeOf<uint16_t>(), Kind::Uint16, "uint16"},
      {TypeOf<Uint32>(), Kind::Uint32, "uint32"},
      {TypeOf<uint64_t>(), Kind::Uint64, "uint64"},
      {TypeOf<Uintptr>(), Kind::Uintptr, "uintptr"},
      {TypeOf<float>(), Kind::Float32, "float32"},
      {TypeOf<double>(), Kind::Float64, "float64"},
      {TypeOf<std::complex<float>>(), Kind::Complex64, "complex64"},
      {TypeOf<std::complex<double>>(), Kind::Complex128, "complex128"},
      {TypeOf<std::string>(), Kind::String, "string"},
      {TypeOf<Any>(), Kind::Interface, "interface {}"},
      {TypeOf<Error>(), Kind::Interface, "error"},
      {TypeOf<std::vector<std::string>>(), Kind::List, "[]string"},
      {TypeOf<std::array<int, 3>>(), Kind::Array, "[3]int"},
      {TypeOf<std::map<std::string, Any>>(), Kind::Map, "map[string]interface {}"},
      {TypeOf<std::shared_ptr<Node>>(), Kind::Pointer, "*typestest.Node"},
      {TypeOf<std::optional<int>>(), Kind::Optional, "*int"},
      {TypeOf<Node>(), Kind::Struct, "typestest.Node"},
      {TypeOf<Color>(), Kind::String, "typestest.Color"},
      {TypeOf<Opaque>(), Kind::Opaque, "typestest.Opaque"},
      {TypeOf<Path>(), Kind::List, "typestest.Path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->kind(), c.kind) << c.text;
    EXPECT_EQ(c.t->String(), c.text);
  }
  EXPECT_EQ(TypeOf<Node>()->PkgPath(), "ravo::typestest");
  EXPECT_EQ(TypeOf<Node>()->Name(), "Node");
  EXPECT_NE(TypeOf<Color>(), TypeOf<std::string>());
  EXPECT_EQ(TypeOf<Color>()->Underlying(), TypeOf<std::string>());
}

TEST(TypeOf, RecordFieldsAndTags) {
  const auto& fields = TypeOf<Node>()->Fields();
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "Base");
  EXPECT_TRUE(fields[0].embedded);
  EXPECT_EQ(fields[0].type(), TypeOf<Base>());
  EXPECT_EQ(fields[2].type()->Elem()->Elem(), TypeOf<Node>());  // self reference resolves
  const Field* idx = TypeOf<Node>()->FieldByName("Index");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->Tag("json").value_or("?"), "index,omitempty");
  EXPECT_EQ(idx->Tag("jsonschema").value_or("?"), "description=position");
  EXPECT_FALSE(idx->Tag("xml").has_value());
  EXPECT_FALSE(fields[6].exported);
}

TEST(TypeOf, StructuralTable) {
  const Type* list = TypeOf<std::vector<std::shared_ptr<Node>>>();
  EXPECT_EQ(Type::ListOf(TypeOf<std::shared_ptr<Node>>()), list);
  EXPECT_EQ(Type::PointerTo(TypeOf<Node>()), TypeOf<std::shared_ptr<Node>>());
  TypeOf<std::map<std::string, Any>>();
  EXPECT_EQ(Type::MapOf(TypeOf<std::string>(), TypeOf<Any>()), (TypeOf<std::map<std::string, Any>>()));
  PreDescribe<Inner>();
  EXPECT_NE(Type::MapOf(TypeOf<std::string>(), TypeOf<std::shared_ptr<Inner>>()), nullptr);
}

struct NotedOnly {
  int V = 0;
};
RAVO_DESCRIBE(NotedOnly, RAVO_FIELD(V))

// A composite the program names is found by structure before anything used
// it; one that no code names is made once, at run time, and found again.
TEST(TypeOf, StructuralLookupBeforeFirstUse) {
  const Type* found = Type::MapOf(TypeOf<int8_t>(), TypeOf<NotedOnly>());
  const Type* compiled = TypeOf<std::map<int8_t, NotedOnly>>();
  EXPECT_EQ(found, compiled);

  const Type* made = Type::ListOf(TypeOf<Opaque>());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->kind(), Kind::List);
  EXPECT_EQ(made->Elem(), TypeOf<Opaque>());
  EXPECT_EQ(Type::ListOf(TypeOf<Opaque>()), made);
  Any list = Any::Zero(made);
  list.Edit().Resize(2);
  EXPECT_EQ(list.View().Len(), 2u);
  EXPECT_EQ(Type::MapOf(TypeOf<NotedOnly>(), TypeOf<int>()), nullptr);  // a record key has no order
}

TEST(Any, AbsentTypedNullAndZero) {
  Any absent;
  EXPECT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.IsNil());
  Any typed_null = std::shared_ptr<Node>();
  EXPECT_TRUE(typed_null.has_value());
  EXPECT_TRUE(typed_null.IsNil());
  EXPECT_EQ(typed_null.type(), TypeOf<std::shared_ptr<Node>>());
  EXPECT_FALSE(DeepEqual(absent, typed_null));
  Any zero = Any::Zero(TypeOf<Inner>());
  EXPECT_TRUE(zero.View().IsZero());
  EXPECT_EQ(zero.As<Inner>()->N, 0);
  Any text = "abc";
  EXPECT_TRUE(text.Is<std::string>());
  Any one = 1;
  EXPECT_TRUE(one.Is<int>());
}

TEST(Any, ValueSemanticsAndAliasingReferences) {
  Node n;
  n.URL = "u";
  n.Extra["k"] = 1;
  Any a = n;
  Any b = a;
  b.Mutable<Node>()->URL = "changed";
  EXPECT_EQ(a.As<Node>()->URL, "u");
  EXPECT_EQ(b.As<Node>()->URL, "changed");
  EXPECT_FALSE(DeepEqual(a, b));
  b.Mutable<Node>()->URL = "u";
  EXPECT_TRUE(DeepEqual(a, b));

  auto shared = std::make_shared<Node>();
  Any r1 = shared;
  Any r2 = r1;
  (*r2.As<std::shared_ptr<Node>>())->URL = "seen by both";
  EXPECT_EQ((*r1.As<std::shared_ptr<Node>>())->URL, "seen by both");
}

TEST(Any, DeepEqualityFollowsReferencesAndInterfaces) {
  auto mk = [](int n) {
    auto node = std::make_shared<Node>();
    node->In.N = n;
    node->Extra["x"] = std::vector<Any>{1, "two"};
    return node;
  };
  EXPECT_TRUE(DeepEqual(Any(mk(1)), Any(mk(1))));
  EXPECT_FALSE(DeepEqual(Any(mk(1)), Any(mk(2))));
  EXPECT_FALSE(DeepEqual(Any(1), Any(int64_t(1))));  // different types never equal
  EXPECT_TRUE(DeepEqual(Any(Path{"a", "b"}), Any(Path{"a", "b"})));
  EXPECT_FALSE(DeepEqual(Any(Path{"a", "b"}), Any(std::vector<std::string>{"a", "b"})));
  Any p = Path{"a"};
  EXPECT_EQ(p.Edit().Append().Str(), "");
  EXPECT_EQ(p.As<Path>()->size(), 2u);
  EXPECT_EQ(p.String(), "[a ]");
}

TEST(ValueRef, FieldsElementsMapsAndPointers) {
  Any a = Node{};
  ValueRef r = a.Edit();
  r.FieldByName("Base").FieldByName("URL").SetString("http://x");
  r.FieldByName("Tint").SetString("red");
  ValueRef child = r.FieldByName("Children").Append();
  ValueRef target = child.Alloc();
  target.FieldByName("In").FieldByName("N").SetInt(7);
  EXPECT_TRUE(r.FieldByName("Index").IsNil());
  r.FieldByName("Index").Alloc().SetInt(3);
  ASSERT_FALSE(r.FieldByName("Extra").MapEmplace(std::string("k")).Set(Any(int64_t(5))));
  EXPECT_TRUE(r.FieldByName("Extra").MapIndex(std::string("k")).Elem().valid());
  EXPECT_FALSE(r.FieldByName("Extra").MapIndex(std::string("missing")).valid());
  EXPECT_TRUE(r.FieldByName("In").FieldByName("N").Set(Any("text")));  // wrong type is an error

  const Node& n = *a.As<Node>();
  EXPECT_EQ(n.URL, "http://x");
  EXPECT_EQ(n.Tint.value, "red");
  ASSERT_EQ(n.Children.size(), 1u);
  EXPECT_EQ(n.Children[0]->In.N, 7);
  EXPECT_EQ(n.Index.value_or(0), 3);
  EXPECT_EQ(*n.Extra.at("k").As<int64_t>(), 5);
  EXPECT_TRUE(ValueRef::Of(n.In.N).OverflowInt(int64_t(1) << 40));
}

TEST(Format, VerbsAndWrapping) {
  Error cause = Error::New("boom");
  Error err = Errorf("failed to x: %w", cause);
  EXPECT_EQ(err.message(), "failed to x: boom");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(Sprintf("%s=%d %v %T %q %.2f %%", "a", 7, std::vector<int>{1, 2}, Inner{}, "q\"", 1.5),
            "a=7 [1 2] typestest.Inner \"q\\\"\" 1.50 %");
  EXPECT_EQ(Sprintf("%v %v", 1), "1 %!v(MISSING)");
  Inner in{3, "s"};
  EXPECT_EQ(Sprintf("%v|%v|%v", in, std::make_shared<Inner>(in), Any()), "{3 s}|&{3 s}|<nil>");
  std::map<std::string, Any> m{{"b", 2.5}, {"a", true}};
  EXPECT_EQ(Sprintf("%v", m), "map[a:true b:2.5]");
  EXPECT_EQ(Sprintf("%v %v %v %v %v", 1e20, 1e21, 0.0001, 0.00001, -2.5), "100000000000000000000 1e+21 0.0001 1e-05 -2.5");
  EXPECT_EQ(Sprintf("%v", float(0.1)), "0.1");
}

using testing::Circle;
using testing::Shape;
using testing::Square;
using testing::Undeclared;

TEST(Implements, DeclaredReferencesConvertToTheInterfaceAndBack) {
  const Type* shape = TypeOf<std::shared_ptr<Shape>>();
  const Type* square = TypeOf<std::shared_ptr<Square>>();
  EXPECT_TRUE(shape->IsInterface());
  EXPECT_TRUE(square->Implements(shape));
  EXPECT_FALSE(shape->Implements(square));
  EXPECT_FALSE(TypeOf<std::shared_ptr<Undeclared>>()->Implements(shape));
  EXPECT_FALSE(TypeOf<Square>()->Implements(shape));  // only references implement

  auto sq = std::make_shared<Square>();
  sq->Side = 2;
  Any up;
  ASSERT_TRUE(ConvertToType(Any(sq), shape, &up));
  ASSERT_TRUE(up.Is<std::shared_ptr<Shape>>());
  EXPECT_EQ(up.Get<std::shared_ptr<Shape>>().get(), sq.get());  // the same record, not a copy

  Any down;
  ASSERT_TRUE(ConvertToType(up, square, &down));
  EXPECT_EQ(down.Get<std::shared_ptr<Square>>().get(), sq.get());

  // An interface value holding another record, or nothing, does not convert.
  Any kept(1);
  EXPECT_FALSE(ConvertToType(Any(std::shared_ptr<Shape>(std::make_shared<Circle>())), square, &kept));
  EXPECT_FALSE(ConvertToType(Any(std::shared_ptr<Shape>()), square, &kept));
  EXPECT_FALSE(ConvertToType(Any(), square, &kept));
  EXPECT_FALSE(ConvertToType(Any(std::string("x")), shape, &kept));
  EXPECT_EQ(kept.Get<int>(), 1);
  // The same type converts as it is.
  ASSERT_TRUE(ConvertToType(Any(sq), square, &kept));
  EXPECT_EQ(kept.Get<std::shared_ptr<Square>>().get(), sq.get());
}

}  // namespace ravo::typestest
