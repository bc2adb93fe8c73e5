/*
 * Checks inferred schemas by comparing their written JSON text exactly, so a change in member
 * order fails a test as surely as a change in content. Each case declares a small record and
 * registers its fields and tags with RAVO_DESCRIBE; TypeOf then hands the run-time type to one of
 * the two generators. The JSON Schema tests go from plain type and field rules to tag keywords,
 * the modifier and failing types, and the last test covers OpenAPI and its customizer. The tests
 * share no mutable state, but they do share records: Extra and Base appear in several expected
 * texts, so a changed tag there moves results in more than one test.
 */
#include "ravo/framework/components/tool/utils/schema_inference.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/json.h"

namespace ravo::tool::utils {
namespace {

// The arguments of the console program's booking tool.
struct BookArgs {
  std::string Location;
  std::string PassengerName;
  std::string PassengerPhoneNumber;
};
RAVO_DESCRIBE(BookArgs, RAVO_FIELD(Location, R"(json:"location")"),
              RAVO_FIELD(PassengerName, R"(json:"passenger_name")"),
              RAVO_FIELD(PassengerPhoneNumber, R"(json:"passenger_phone_number")"))

constexpr const char* kBookArgsSchema =
    R"({"properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
    R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
    R"("required":["location","passenger_name","passenger_phone_number"],"type":"object"})";

// Returns the schema text, or the failure as text, so a test can compare either outcome with one
// EXPECT_EQ. The two prefixes tell a failed inference from a failed write.
std::string Infer(const Type* t, const SchemaModifierFn& modifier = nullptr) {
  auto s = InferJSONSchema(t, modifier);
  if (!s.ok()) return "error: " + s.error().message();
  auto text = jsonschema::Marshal(**s);
  return text.ok() ? *text : "marshal error: " + text.error().message();
}

TEST(InferJSONSchemaTest, BookingArgumentsExactly) { EXPECT_EQ(Infer(TypeOf<BookArgs>()), kBookArgsSchema); }

// ---- one field per case, so each expected text shows one rule ----

struct Optionality {
  std::string A;
  std::string B;
  std::string C;
};
// A is optional; B has omitempty too, but the jsonschema part wins; C has no tag, so it keeps its
// declared name and is required. The required list is therefore ["b","C"].
RAVO_DESCRIBE(Optionality, RAVO_FIELD(A, R"(json:"a,omitempty")"),
              RAVO_FIELD(B, R"(json:"b,omitempty" jsonschema:"required")"), RAVO_FIELD(C))

struct Nullable {
  std::shared_ptr<int64_t> N;
};
// The nullable part makes the oneOf wrapper, not the shared_ptr: references without it are
// described as their target alone. The property also stays in the required list, since nullable
// concerns the value and not its presence.
RAVO_DESCRIBE(Nullable, RAVO_FIELD(N, R"(json:"n" jsonschema:"nullable")"))

struct Bytes {
  // The element kind uint8 turns this list into one base64 string, with no items schema.
  std::vector<uint8_t> Data;
  std::array<int, 3> Triple;
  std::array<uint8_t, 2> Pair;  // a fixed array of bytes is an array, as JSON writes it
};
RAVO_DESCRIBE(Bytes, RAVO_FIELD(Data, R"(json:"data")"), RAVO_FIELD(Triple, R"(json:"triple")"),
              RAVO_FIELD(Pair, R"(json:"pair")"))

struct Maps {
  std::map<int64_t, std::string> ByID;
  std::map<unsigned, bool> ByUnsigned;  // only signed keys get the pattern
  std::map<std::string, double> Scores;
  // A value that may be anything needs no constraint, so the result is just {"type":"object"}.
  std::map<std::string, Any> Free;
  // The reference is followed before the interface check, so this gives the same schema as Free.
  std::map<std::string, std::shared_ptr<Any>> FreeRef;
};
RAVO_DESCRIBE(Maps, RAVO_FIELD(ByID, R"(json:"by_id")"), RAVO_FIELD(ByUnsigned, R"(json:"by_unsigned")"),
              RAVO_FIELD(Scores, R"(json:"scores")"), RAVO_FIELD(Free, R"(json:"free")"),
              RAVO_FIELD(FreeRef, R"(json:"free_ref")"))

RAVO_NAMED_SCALAR(Color, std::string);

// No field has a tag, so the properties carry the declared names and all of them are required.
struct Scalars {
  bool B;
  int8_t I8;
  uint64_t U64;
  Uintptr P;
  float F;
  double D;
  Color Col;
  std::chrono::system_clock::time_point At;
  Any Anything;
  // Being a std::optional does not make the property optional or nullable. Without omitempty it
  // stays required, and its schema is that of a plain string.
  std::optional<std::string> Maybe;
  // References are followed through both levels, and the record they lead to is written inline in
  // full.
  std::shared_ptr<std::shared_ptr<BookArgs>> Deep;
};
RAVO_DESCRIBE(Scalars, RAVO_FIELD(B), RAVO_FIELD(I8), RAVO_FIELD(U64), RAVO_FIELD(P), RAVO_FIELD(F),
              RAVO_FIELD(D), RAVO_FIELD(Col), RAVO_FIELD(At), RAVO_FIELD(Anything), RAVO_FIELD(Maybe),
              RAVO_FIELD(Deep))

struct Base {
  std::string ID;
  std::string Skip;
};
RAVO_DESCRIBE(Base, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Skip, R"(json:"-")"))

struct Extra {
  int Level;
};
// With its only field optional, this record has no required names, and the written schema then has
// no "required" member at all rather than an empty list.
RAVO_DESCRIBE(Extra, RAVO_FIELD(Level, R"(json:"level,omitempty")"))

struct Named : Base {};
// Composite embeds the same Base without a json name, and there "id" lands directly among its own
// properties; here it stays one level down, under "base".
RAVO_DESCRIBE(Named, RAVO_EMBED(Base, R"(json:"base")"))

struct Composite : Base {
  std::string Title;
  std::shared_ptr<Extra> More;
  Extra Nested;
  std::string secret;
  std::string NoSchema;
  std::string Dash;
  int NotARecord;
};
// The result has just id, title, level and nested. Base adds id; More adds level, which stays
// optional through its own omitempty. Dash is left out because the text before the comma is still
// "-". NotARecord asks for inlining but is an int with no fields to add, so it yields neither a
// property nor a required name.
RAVO_DESCRIBE(Composite, RAVO_EMBED(Base), RAVO_FIELD(Title, R"(json:"title")"),
              RAVO_FIELD(More, R"(json:",inline")"), RAVO_FIELD(Nested, R"(json:"nested")"),
              RAVO_HIDDEN(secret), RAVO_FIELD(NoSchema, R"(json:"no_schema" jsonschema:"-")"),
              RAVO_FIELD(Dash, R"(json:"-,")"), RAVO_FIELD(NotARecord, R"(json:"nar,inline")"))

struct ShapeTest {
  const char* name;
  const Type* type;
  const char* want;
};

TEST(InferJSONSchemaTest, TypesAndFieldRules) {
  // The wanted texts follow the writer's order, not the order in which keywords are set: within an
  // array schema, for instance, items comes first, then maxItems, minItems and type. Properties
  // and required names keep the order of the fields.
  const ShapeTest cases[] = {
      {"omitempty is optional unless jsonschema says required", TypeOf<Optionality>(),
       R"({"properties":{"a":{"type":"string"},"b":{"type":"string"},"C":{"type":"string"}},)"
       R"("additionalProperties":false,"required":["b","C"],"type":"object"})"},
      {"nullable wraps the property", TypeOf<Nullable>(),
       R"({"properties":{"n":{"oneOf":[{"type":"integer"},{"type":"null"}]}},)"
       R"("additionalProperties":false,"required":["n"],"type":"object"})"},
      {"byte lists and fixed arrays", TypeOf<Bytes>(),
       R"({"properties":{"data":{"contentEncoding":"base64","type":"string"},)"
       R"("triple":{"items":{"type":"integer"},"maxItems":3,"minItems":3,"type":"array"},)"
       R"("pair":{"items":{"type":"integer"},"maxItems":2,"minItems":2,"type":"array"}},)"
       R"("additionalProperties":false,"required":["data","triple","pair"],"type":"object"})"},
      {"maps", TypeOf<Maps>(),
       R"({"properties":{"by_id":{"patternProperties":{"^[0-9]+$":{"type":"string"}},)"
       R"("additionalProperties":false,"type":"object"},)"
       R"("by_unsigned":{"additionalProperties":{"type":"boolean"},"type":"object"},)"
       R"("scores":{"additionalProperties":{"type":"number"},"type":"object"},)"
       R"("free":{"type":"object"},"free_ref":{"type":"object"}},)"
       R"("additionalProperties":false,"required":["by_id","by_unsigned","scores","free","free_ref"],)"
       R"("type":"object"})"},
      {"scalars, references and time", TypeOf<Scalars>(),
       R"({"properties":{"B":{"type":"boolean"},"I8":{"type":"integer"},"U64":{"type":"integer"},)"
       R"("P":{"type":"integer"},"F":{"type":"number"},"D":{"type":"number"},"Col":{"type":"string"},)"
       R"("At":{"format":"date-time","type":"string"},"Anything":true,"Maybe":{"type":"string"},)"
       R"("Deep":{"properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
       R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
       R"("required":["location","passenger_name","passenger_phone_number"],"type":"object"}},)"
       R"("additionalProperties":false,)"
       R"("required":["B","I8","U64","P","F","D","Col","At","Anything","Maybe","Deep"],"type":"object"})"},
      {"embedded, inline and left-out fields", TypeOf<Composite>(),
       R"({"properties":{"id":{"type":"string"},"title":{"type":"string"},"level":{"type":"integer"},)"
       R"("nested":{"properties":{"level":{"type":"integer"}},"additionalProperties":false,"type":"object"}},)"
       R"("additionalProperties":false,"required":["id","title","nested"],"type":"object"})"},
      {"an embedded record with a json name is a property", TypeOf<Named>(),
       R"({"properties":{"base":{"properties":{"id":{"type":"string"}},"additionalProperties":false,)"
       R"("required":["id"],"type":"object"}},"additionalProperties":false,"required":["base"],"type":"object"})"},
      {"the top level may be any describable type", TypeOf<std::vector<std::shared_ptr<Color>>>(),
       R"({"items":{"type":"string"},"type":"array"})"},
      {"any value", TypeOf<Any>(), "true"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // shows which one failed.
  for (const auto& c : cases) EXPECT_EQ(Infer(c.type), c.want) << c.name;
}

// ---- tag keywords ----

struct Tagged {
  std::string Name;
  std::string Kind;
  int64_t Count;
  double Ratio;
  bool Flag;
  std::vector<std::string> Tags;
  std::vector<int> Codes;
  std::string Either;
  std::string Other;
  std::vector<std::string> Refs;
  std::string WithExtras;
};
// Long tags are split over adjacent raw literals, which join without a separator. The blank after
// "who" therefore keeps two tag keys apart, and in Count the first piece ends in a comma because
// the split falls inside one quoted value.
RAVO_DESCRIBE(
    Tagged,
    RAVO_FIELD(
        Name,
        R"(json:"name" jsonschema_description:"who" )"
        R"(jsonschema:"title=The name,minLength=1,maxLength=x,pattern=^[a-z]+$,format=email,readOnly=true")"),
    RAVO_FIELD(Kind,
               R"(json:"kind" jsonschema:"enum=a\\,b,enum=c,default=c,example=a\\,b,writeOnly=1,unknown=1")"),
    RAVO_FIELD(Count, R"(json:"count" jsonschema:"minimum=1,maximum=1e3,exclusiveMinimum=x,multipleOf=2,)"
                      R"(enum=1,enum=2.5,enum=oops,default=7,example=-3")"),
    RAVO_FIELD(Ratio, R"(json:"ratio" jsonschema:"exclusiveMaximum=0.5,default=0.25")"),
    RAVO_FIELD(Flag, R"(json:"flag" jsonschema:"default=true")"),
    RAVO_FIELD(Tags, R"(json:"tags" jsonschema:"minItems=1,maxItems=4,uniqueItems=yes,default=x,default=y,)"
                     R"(format=hostname,enum=p,enum=q,maxLength=9")"),
    RAVO_FIELD(Codes, R"(json:"codes" jsonschema:"minimum=0,enum=5")"),
    RAVO_FIELD(Either,
               R"(json:"either,omitempty" jsonschema:"oneof_type=string;integer,oneof_required=first")"),
    RAVO_FIELD(Other,
               R"(json:"other,omitempty" jsonschema:"oneof_required=first,anyof_required=any,type=number")"),
    RAVO_FIELD(Refs, R"(json:"refs,omitempty" jsonschema:"anyof_ref=#/a;#/b")"),
    RAVO_FIELD(
        WithExtras,
        R"(json:"x,omitempty" jsonschema_extras:"x-ui=wide,x-ui=tall,x-ui=big,x-on=true,x-off=false,minimum=3")"))

TEST(InferJSONSchemaTest, TagKeywords) {
  auto s = InferJSONSchema(TypeOf<Tagged>());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // This refers into the schema owned by s, so s has to stay alive while props is in use.
  const auto& props = *(*s)->Properties;
  // A missing property or a failed write comes back as text, so it shows up as an ordinary
  // mismatch instead of a null dereference.
  auto text = [&](const char* name) -> std::string {
    const jsonschema::SchemaPtr* p = props.Get(name);
    if (p == nullptr) return "missing";
    auto t = jsonschema::Marshal(**p);
    return t.ok() ? *t : t.error().message();
  };
  // Malformed counts and numbers are ignored; unknown keys too.
  EXPECT_EQ(text("name"),
            R"({"minLength":1,"pattern":"^[a-z]+$","format":"email","title":"The name","description":"who",)"
            R"("readOnly":true,"type":"string"})");
  // A backslash-escaped comma stays in the value.
  EXPECT_EQ(text("kind"),
            R"({"enum":["a,b","c"],"default":"c","writeOnly":true,"examples":["a,b"],"type":"string"})");
  // The maximum keeps its spelling 1e3 instead of becoming 1000. The enum value 2.5 is kept
  // although the type is integer, as values only have to be JSON numbers, while "oops" and the
  // exclusiveMinimum "x" are dropped.
  EXPECT_EQ(text("count"),
            R"({"enum":[1,2.5],"multipleOf":2,"maximum":1e3,"minimum":1,"default":7,"examples":[-3],)"
            R"("type":"integer"})");
  EXPECT_EQ(text("ratio"), R"({"exclusiveMaximum":0.5,"default":0.25,"type":"number"})");
  // The default is written as the JSON boolean true, not as the text "true".
  EXPECT_EQ(text("flag"), R"({"default":true,"type":"boolean"})");
  // One tag feeds two schemas: the counts, uniqueItems and default stay on the array, while
  // format, enum and maxLength move to the string items.
  EXPECT_EQ(text("tags"),
            R"({"items":{"enum":["p","q"],"maxLength":9,"format":"hostname","type":"string"},"maxItems":4,)"
            R"("minItems":1,"uniqueItems":true,"default":["x","y"],"type":"array"})");
  // The items are integers, so enum=5 is read by the number rules and gives 5 rather than "5".
  EXPECT_EQ(text("codes"), R"({"items":{"enum":[5],"minimum":0,"type":"integer"},"type":"array"})");
  // The string type inferred from the field is gone, otherwise it would contradict the integer
  // alternative. The oneof_required part leaves no trace here because it acts on the enclosing
  // record.
  EXPECT_EQ(text("either"), R"({"oneOf":[{"type":"string"},{"type":"integer"}]})");
  // An explicit type in the tag replaces the one inferred from std::string.
  EXPECT_EQ(text("other"), R"({"type":"number"})");
  // The references go to the items, beside their inferred type; unlike oneof_type, this keyword
  // does not clear it.
  EXPECT_EQ(text("refs"),
            R"({"items":{"anyOf":[{"$ref":"#/a"},{"$ref":"#/b"}],"type":"string"},)"
            R"("type":"array"})");
  // "minimum" is a keyword of the schema itself, so the writer leaves that extra out.
  EXPECT_EQ(text("x"), R"({"type":"string","x-off":"false","x-on":true,"x-ui":["wide","tall","big"]})");
  const jsonschema::SchemaPtr* x = props.Get("x");
  ASSERT_NE(x, nullptr);
  // The value has to be read from the map, since the written text above cannot show it. It is
  // stored as an integer, unlike the text "false" kept for x-off.
  EXPECT_EQ((*x)->Extras.at("minimum").Get<int64_t>(), 3);

  // oneof_required and anyof_required build members of the record's oneOf/anyOf.
  ASSERT_EQ((*s)->OneOf.size(), 1u);
  EXPECT_EQ((*s)->OneOf[0]->Title, "first");
  // Either creates the member titled "first" and Other joins it by using the same title, so there
  // is one member with both names, in field order.
  EXPECT_EQ((*s)->OneOf[0]->Required, (std::vector<std::string>{"either", "other"}));
  ASSERT_EQ((*s)->AnyOf.size(), 1u);
  EXPECT_EQ((*s)->AnyOf[0]->Required, (std::vector<std::string>{"other"}));
  // Names listed by oneof_required or anyof_required do not enter the record's own list. The last
  // four fields have omitempty and are absent.
  EXPECT_EQ((*s)->Required,
            (std::vector<std::string>{"name", "kind", "count", "ratio", "flag", "tags", "codes"}));
}

// ---- the schema modifier ----

struct Outer {
  std::vector<std::string> Items;
  Extra Inner;
};
RAVO_DESCRIBE(Outer, RAVO_FIELD(Items, R"(json:"items")"), RAVO_FIELD(Inner, R"(json:"inner")"))

TEST(InferJSONSchemaTest, ModifierSeesEveryTypeAndEveryProperty) {
  std::vector<std::string> calls;
  SchemaModifierFn modifier = [&](const std::string& name, const Type* t, const std::string& tag,
                                  jsonschema::Schema* s) {
    // Records each call as name, type, json tag and schema type. The last part tells whether the
    // call was given a property's own schema or that of the record being built.
    calls.push_back(name + "|" + t->String() + "|" + LookupTag(tag, "json").value_or("") + "|" + s->Type);
    // Types are compared by pointer, which relies on TypeOf giving the same pointer for the same
    // type. The only string here is the list's element, so the description appears inside the
    // items schema.
    if (t == TypeOf<std::string>()) s->Description = "text of " + name;
  };
  EXPECT_EQ(
      Infer(TypeOf<Outer>(), modifier),
      R"({"properties":{"items":{"items":{"description":"text of items","type":"string"},"type":"array"},)"
      R"("inner":{"properties":{"level":{"type":"integer"}},"additionalProperties":false,"type":"object"}},)"
      R"("additionalProperties":false,"required":["items","inner"],"type":"object"})");
  const std::string outer = TypeOf<Outer>()->String(), extra = TypeOf<Extra>()->String();
  // The walk goes depth first: an element comes before its list, and Extra's own field before
  // Extra. Five calls follow a built type and three follow an added property, making eight. The
  // record itself comes last, with an empty name and tag.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "items|string|items|string",
                       "items|[]string|items|array",
                       "items|" + outer + "|items|object",
                       "level|int|level,omitempty|integer",
                       "level|" + extra + "|level,omitempty|object",
                       "inner|" + extra + "|inner|object",
                       "inner|" + outer + "|inner|object",
                       "|" + outer + "||object",
                   }));
}

// ---- types that cannot be described ----

struct WithComplex {
  // The failure names the element type, complex128, and not the list or the record around it.
  std::vector<std::complex<double>> Values;
};
RAVO_DESCRIBE(WithComplex, RAVO_FIELD(Values))

struct WithFunction {
  std::function<void()> Callback;
};
RAVO_DESCRIBE(WithFunction, RAVO_FIELD(Callback))

struct TreeNode {
  std::string Name;
  // A std::vector member may name the record it sits in while that record is still incomplete.
  std::vector<TreeNode> Children;
};
RAVO_DESCRIBE(TreeNode, RAVO_FIELD(Name), RAVO_FIELD(Children))

struct ListNode {
  int Value;
  // The test starts from a shared_ptr to this record, yet the message names the record, because
  // references are followed before a repeat is noticed.
  std::shared_ptr<ListNode> Next;
};
RAVO_DESCRIBE(ListNode, RAVO_FIELD(Value), RAVO_FIELD(Next))

struct Pong;
// The cycle runs through two records: map value, reference, Pong, optional and back to Ping. Ping
// must be defined first, as a shared_ptr accepts the incomplete Pong but the optional in Pong
// needs the complete Ping.
struct Ping {
  std::map<std::string, std::shared_ptr<Pong>> Pongs;
};
struct Pong {
  std::optional<Ping> Back;
};
RAVO_DESCRIBE(Ping, RAVO_FIELD(Pongs))
RAVO_DESCRIBE(Pong, RAVO_FIELD(Back))

struct SelfInline {
  // An inlined field adds its target's fields without making a property, so recursion has to be
  // noticed on that path as well or the walk would never end.
  std::shared_ptr<SelfInline> Again;
};
RAVO_DESCRIBE(SelfInline, RAVO_FIELD(Again, R"(json:",inline")"))

// The same record twice side by side is not recursion.
struct Twice {
  Extra A;
  std::vector<Extra> B;
};
RAVO_DESCRIBE(Twice, RAVO_FIELD(A), RAVO_FIELD(B))

TEST(InferJSONSchemaTest, UndescribableTypesFail) {
  EXPECT_EQ(Infer(TypeOf<WithComplex>()), "error: unsupported type complex128");
  EXPECT_EQ(Infer(TypeOf<std::complex<float>>()), "error: unsupported type complex64");
  EXPECT_EQ(Infer(TypeOf<WithFunction>()),
            "error: unsupported type " + TypeOf<std::function<void()>>()->String());

  // The member repeated is the type expected in the message; it differs from type only in the row
  // that starts from a reference.
  const struct {
    const Type* type;
    const Type* repeated;
  } recursive[] = {
      {TypeOf<TreeNode>(), TypeOf<TreeNode>()},
      {TypeOf<std::shared_ptr<ListNode>>(), TypeOf<ListNode>()},
      {TypeOf<Ping>(), TypeOf<Ping>()},
      {TypeOf<SelfInline>(), TypeOf<SelfInline>()},
  };
  for (const auto& c : recursive) {
    EXPECT_EQ(Infer(c.type),
              "error: recursive type " + c.repeated->String() + " cannot be described without references")
        << c.type->String();
    // Both generators must give the same message; Infer adds the "error: " prefix, which is
    // missing here because the result is read directly.
    auto o = InferOpenAPISchema(c.type);
    ASSERT_FALSE(o.ok()) << c.type->String();
    EXPECT_EQ(o.error().message(),
              "recursive type " + c.repeated->String() + " cannot be described without references");
  }
  // Extra is finished before it is met again inside B. Only records still being built may count as
  // repeats; remembering all records seen so far would reject this one.
  EXPECT_TRUE(InferJSONSchema(TypeOf<Twice>()).ok());
}

// ---- OpenAPI ----

struct ApiArgs {
  std::string Query;
  int64_t Limit;
  float Weight;
  std::vector<uint8_t> Blob;
  std::array<std::string, 2> Pair;
  std::map<std::string, Any> Meta;
  std::map<std::string, int> Counts;
  Extra Options;
  // This is an ordinary field and not an embedded record, so its json name makes it a property
  // with its own nested required list.
  Base Embedded;
  std::string Hidden;
};
// Only Query ends up required: the other described fields have omitempty or are left out, and
// Options is inlined, so its name "opts" is unused and its optional level appears at the top. The
// desc key means nothing to the generator and is there for the customizer.
RAVO_DESCRIBE(ApiArgs, RAVO_FIELD(Query, R"(json:"query" desc:"search text")"),
              RAVO_FIELD(Limit, R"(json:"limit,omitempty")"),
              RAVO_FIELD(Weight, R"(json:"weight,omitempty")"), RAVO_FIELD(Blob, R"(json:"blob,omitempty")"),
              RAVO_FIELD(Pair, R"(json:"pair,omitempty")"), RAVO_FIELD(Meta, R"(json:"meta,omitempty")"),
              RAVO_FIELD(Counts, R"(json:"counts,omitempty")"), RAVO_FIELD(Options, R"(json:"opts,inline")"),
              RAVO_FIELD(Embedded, R"(json:"embedded,omitempty")"), RAVO_FIELD(Hidden, R"(json:"-")"))

TEST(InferOpenAPISchemaTest, GeneratesAndCallsTheCustomizer) {
  std::vector<std::string> names;
  SchemaCustomizerFn customizer = [&](const std::string& name, const Type*, const std::string& tag,
                                      openapi::Schema* s) -> Error {
    names.push_back(name);
    // Only the tag of Query has this key; for other schemas the lookup gives nullopt and the
    // description stays unset.
    if (auto desc = LookupTag(tag, "desc")) s->Description = *desc;
    return nullptr;
  };
  auto s = InferOpenAPISchema(TypeOf<ApiArgs>(), customizer);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto text = openapi::Marshal(**s);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Properties are written here in alphabetical order, from blob to weight, unlike the field order
  // of the JSON Schema path.
  EXPECT_EQ(
      *text,
      R"({"type":"object","properties":{"blob":{"type":"string","format":"byte"},)"
      R"("counts":{"type":"object","additionalProperties":{"type":"integer","format":"int32"}},)"
      R"("embedded":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]},)"
      R"("level":{"type":"integer","format":"int32"},"limit":{"type":"integer","format":"int64"},)"
      R"("meta":{"type":"object","additionalProperties":true},)"
      R"("pair":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":2},)"
      R"("query":{"type":"string","description":"search text"},"weight":{"type":"number","format":"float"}},)"
      R"("required":["query"]})");
  // Calls still follow field order, inner schemas first. Pair and counts appear twice, for the
  // element or value and then the container; blob appears once as a single string, and meta once
  // because its Any values add no call. The inlined "opts" never appears, only its level.
  EXPECT_EQ(names, (std::vector<std::string>{"query", "limit", "weight", "blob", "pair", "pair", "meta",
                                             "counts", "counts", "level", "id", "embedded", ""}));

  Error boom = Error::New("boom");
  auto failed =
      InferOpenAPISchema(TypeOf<ApiArgs>(),
                         [&](const std::string& name, const Type*, const std::string&,
                             openapi::Schema*) -> Error { return name == "limit" ? boom : nullptr; });
  ASSERT_FALSE(failed.ok());
  // The result is compared with the error object itself, so the generator must hand back the
  // customizer's error and not a new one with added text.
  EXPECT_EQ(failed.error(), boom);
}

}  // namespace
}  // namespace ravo::tool::utils
