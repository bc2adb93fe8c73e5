/*
 * Exercises field mappings from single records up to compiled graphs. Mappings are built, checked
 * against static types by validateFieldMapping, applied to a predecessor's output by fieldMap to
 * give an AnyMap keyed by joined target path, and turned into the successor's input by convertTo
 * or the generic helper's converters. The early tests take these stages one at a time on the
 * Source, Target and Inner records; the last ones run whole graphs through Invoke and Stream. Many
 * tests are tables of cases with exact error texts, so rewording a message in the library breaks
 * them.
 */
#include "ravo/framework/compose/field_mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/compose/graph.h"
#include "ravo/platform/panic.h"
#include "ravo/testing/shapes.h"

namespace ravo::compose {
namespace {

using schema::StreamReader;
using schema::StreamReaderFromArray;
using Str = std::string;

// The record at the far end of nested paths. It is reached through a shared pointer, through an
// interface value and as a whole output type, so both fields have defaults that tests can tell
// from mapped values.
struct Inner {
  std::string Name;
  int Level = 0;
};
// Path elements are matched against the names described here, so a member left out of the list
// could not be named by a mapping.
RAVO_DESCRIBE(Inner, RAVO_FIELD(Name), RAVO_FIELD(Level))

struct Source {
  // A plain string field, the usual source that fits a string target exactly.
  std::string A;
  int N = 0;
  // An empty interface: validation cannot see below it, so a path such as Payload, Name is settled
  // per value at run time.
  Any Payload;
  // Null unless a test sets it. A path through it passes validation, because the pointed-to type
  // is known, and fails only when a null is met at run time.
  std::shared_ptr<Inner> Ptr;
  std::map<std::string, int> Counts;
  // The int key makes this map unusable as a path step, since path elements are texts; validation
  // rejects ByNumber, 1 although the element looks like a number.
  std::map<int, std::string> ByNumber;
  // Described as hidden, which gives a different error from a name that is not described: "has an
  // unexported field" instead of "has no field".
  std::string secret;
};
RAVO_DESCRIBE(Source, RAVO_FIELD(A), RAVO_FIELD(N), RAVO_FIELD(Payload), RAVO_FIELD(Ptr), RAVO_FIELD(Counts),
              RAVO_FIELD(ByNumber), RAVO_HIDDEN(secret))

struct Target {
  std::string Name;
  int Count = 0;
  // Null in a fresh Target, so building a value at In, Level has to create the Inner first.
  std::shared_ptr<Inner> In;
  // The values are interfaces, so a path may go deeper than one key, and the inner maps are then
  // created as AnyMap.
  std::map<std::string, Any> Extra;
  // The empty interface as a target: it accepts further path elements, unlike Strict below.
  Any Loose;
  // Stands for an interface that is not empty. A target path may not continue below it, because
  // there is no way to know which concrete value to build there.
  std::shared_ptr<Error> Strict;
};
RAVO_DESCRIBE(Target, RAVO_FIELD(Name), RAVO_FIELD(Count), RAVO_FIELD(In), RAVO_FIELD(Extra), RAVO_FIELD(Loose),
              RAVO_FIELD(Strict))

using StringMap = std::map<std::string, std::string>;

// Gives one mapping its predecessor key, which the constructors leave out and an edge would
// normally supply. MapFieldsFrom returns one copy per mapping, so element 0 exists and the
// argument stays as it was.
FieldMappingPtr From(const std::string& node, FieldMappingPtr m) { return MapFieldsFrom(node, {m})[0]; }

// Runs fn and returns the text of the Panic it throws. A normal return gives "no panic", so a
// missing panic shows up as a readable text mismatch; exceptions of other types pass through.
std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.value();
  }
  return "no panic";
}

// ---- the mapping record ----

TEST(FieldMappingTest, TextFormAndPaths) {
  struct Case {
    FieldMappingPtr mapping;
    std::string text;
  };
  // The separator appears raw inside the printed path, so the nested case expects the byte 0x1F
  // between Ptr and Name and not a dot or a slash.
  const Case cases[] = {
      {From("first", MapFields("A", "x")), "[from A(field) of first to x(field)]"},
      {From("first", FromField("A")), "[from A(field) of first]"},
      {From("first", ToField("x")), "[from first to x(field)]"},
      {From("n", MapFieldPaths({"Ptr", "Name"}, {"In", "Name"})),
       "[from Ptr\x1fName(field) of n to In\x1fName(field)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mapping->String(), c.text);

  FieldMappingPtr nested = MapFieldPaths({"a", "b", "c"}, {});
  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one piece, the b after \x1f would become part of the escape. The same split is needed before
  // "1" and "deeper" in the validation cases.
  EXPECT_EQ(nested->from, "a\x1f"
                          "b\x1f"
                          "c");
  EXPECT_EQ(nested->FromPath(), (FieldPath{"a", "b", "c"}));
  EXPECT_TRUE(nested->ToPath().empty());
  // The key goes onto a copy; nested itself is an immutable shared mapping and keeps its empty
  // key.
  EXPECT_EQ(From("k", nested)->FromNodeKey(), "k");
  // An empty element in the middle survives the round trip.
  EXPECT_EQ(splitFieldPath(joinFieldPath({"a", "", "b"})), (FieldPath{"a", "", "b"}));
}

TEST(FieldMappingTest, Equality) {
  auto extract = [](const Any& v) -> Result<Any> { return v; };
  // The last case compares this pointer with itself and still expects false, so Equals must not
  // take a shortcut on pointer identity, except where both sides are null.
  FieldMappingPtr withExtractor = From("n", WithCustomExtractor(extract, {"x"}));
  struct Case {
    FieldMappingPtr a, b;
    bool equal;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {From("n", MapFields("A", "x")), nullptr, false},
      {From("n", MapFields("A", "x")), From("n", MapFields("A", "x")), true},
      {From("n", MapFields("A", "x")), From("m", MapFields("A", "x")), false},
      {From("n", MapFields("A", "x")), From("n", MapFields("A", "y")), false},
      {withExtractor, withExtractor, false},
  };
  for (const auto& c : cases) {
    // The failure message needs the null check because the first case has no mapping to print.
    EXPECT_EQ(Equals(c.a, c.b), c.equal) << (c.a ? c.a->String() : "<nil>");
  }
}

// ---- build-time validation ----

TEST(FieldMappingTest, ValidationErrors) {
  const Type* source = TypeOf<Source>();
  const Type* target = TypeOf<Target>();
  auto extract = [](const Any& v) -> Result<Any> { return v; };
  struct Case {
    const Type* from;
    const Type* to;
    std::vector<FieldMappingPtr> mappings;
    // Empty means validation must succeed; any other text must match the error exactly.
    std::string error;
  };
  // The second case has two mappings, neither of which copies everything to everything: ToField
  // has an empty source and FromField an empty target. FromField already fills the whole input, so
  // the list is refused with the same message as the single all-to-all mapping.
  const Case cases[] = {
      {source, target, {From("p", MapFieldPaths({}, {}))},
       "invalid field mappings: from all fields to all, use common edge instead"},
      {source, target, {From("p", ToField("Name")), From("p", FromField("A"))},
       "invalid field mappings: from all fields to all, use common edge instead"},
      {source, TypeOf<std::string>(), {From("p", MapFields("A", "x"))},
       "static check fail: successor input type should be struct or map, actual: string"},
      {TypeOf<int>(), target, {From("p", MapFields("A", "Name"))},
       "static check fail: predecessor output type should be struct or map, actual: int"},
      {source, target, {From("p", MapFields("A", "Missing"))},
       "static check failed for mapping [from A(field) of p to Missing(field)]: type[compose.Target] has no "
       "field[Missing]"},
      {source, target, {From("p", MapFields("secret", "Name"))},
       "static check failed for mapping [from secret(field) of p to Name(field)]: type[compose.Source] has an "
       "unexported field[secret]"},
      {source, target, {From("p", MapFieldPaths({"ByNumber", "1"}, {"Name"}))},
       "static check failed for mapping [from ByNumber\x1f"
       "1(field) of p to Name(field)]: type[map[int]string] is not a map with string or string alias key"},
      {source, target, {From("p", MapFieldPaths({"A", "deeper"}, {"Name"}))},
       "static check failed for mapping [from A\x1f"
       "deeper(field) of p to Name(field)]: intermediate type[string] is not valid"},
      {source, target, {From("p", MapFieldPaths({"A"}, {"Strict", "x"}))},
       "static check failed for mapping [from A(field) of p to Strict\x1fx(field)], the successor has "
       "intermediate interface type error"},
      {source, target, {From("p", MapFields("N", "Name"))},
       "static check failed for mapping [from N(field) of p to Name(field)], field[int]-[string] is absolutely "
       "not assignable"},
      // An extractor is not checked, and it lets a scalar output through.
      {TypeOf<int>(), target, {From("p", WithCustomExtractor(extract, {"Count"}))}, ""},
      // Whole output into a field, and a field into the whole input.
      {TypeOf<std::string>(), target, {From("p", ToField("Name"))}, ""},
      {source, TypeOf<std::string>(), {From("p", FromField("A"))}, ""},
  };
  for (const auto& c : cases) {
    Result<fieldMappingValidation> r = validateFieldMapping(c.from, c.to, c.mappings);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      // Has to stop the test on an unexpected success, since the next line reads an error that
      // would not be there.
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FieldMappingTest, ValidationDefersWhatItCannotKnow) {
  // Exact fits need no run-time check.
  auto exact = validateFieldMapping(TypeOf<Source>(), TypeOf<Target>(), {From("p", MapFields("A", "Name"))});
  ASSERT_TRUE(exact.ok());
  // string into string is a "must" fit, so no checker is returned and the edge pays nothing per
  // value.
  EXPECT_FALSE(exact->checker.has_value());
  EXPECT_FALSE(exact->unchecked.has_value());

  // Below the empty interface on the target side nothing is checked.
  auto loose = validateFieldMapping(TypeOf<Source>(), TypeOf<Target>(),
                                    {From("p", MapFieldPaths({"N"}, {"Loose", "deep", "er"}))});
  ASSERT_TRUE(loose.ok());
  EXPECT_FALSE(loose->checker.has_value());

  // A source below an interface is recorded and checked per value.
  FieldMappingPtr viaPayload = From("p", MapFieldPaths({"Payload", "Name"}, {"Name"}));
  auto deferred = validateFieldMapping(TypeOf<Source>(), TypeOf<Target>(), {viaPayload});
  ASSERT_TRUE(deferred.ok()) << deferred.error().message();
  ASSERT_TRUE(deferred->unchecked.has_value());
  // The key is the full joined source text, while the value holds only the part below the
  // interface: for Payload, Name that is just Name, because Payload itself was checked.
  EXPECT_EQ(deferred->unchecked->at(viaPayload->from), (FieldPath{"Name"}));
  // What lies below Payload has no static type, so whether it fits the string field Name is only a
  // "may", and that is what calls for a checker.
  ASSERT_TRUE(deferred->checker.has_value());

  // The checker passes fitting values and rejects the others.
  auto ok = deferred->checker->invoke(Any(AnyMap{{"Name", Any(std::string("ann"))}}));
  // The checker works on the output of fieldMap, not on a Source, so its input is a map whose keys
  // are target paths. Fitting values come out under the same key.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->As<AnyMap>()->at("Name").Get<std::string>(), "ann");
  auto bad = deferred->checker->invoke(Any(AnyMap{{"Name", Any(7)}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "runtime check failed for mapping [from Payload\x1fName(field) of p to Name(field)], field[int]-[string] "
            "is absolutely not assignable");
  // An absent value only fits places that can be empty.
  EXPECT_FALSE(deferred->checker->invoke(Any(AnyMap{{"Name", Any()}})).ok());

  // The stream side checks each chunk and refuses streams of other types.
  streamReader chunks = packStreamReader(StreamReaderFromArray<AnyMap>(
      {AnyMap{{"Name", Any(std::string("a"))}}, AnyMap{{"Name", Any(1)}}}));
  // The first chunk holds a string and the second an int. Errors are tied to the chunk that causes
  // them, so the first Recv succeeds and only the second one fails.
  streamReader checkedStream = deferred->checker->transform(std::move(chunks));
  auto [checked, typed] = unpackStreamReader<AnyMap>(checkedStream);
  ASSERT_TRUE(typed);
  EXPECT_FALSE(checked.Recv().err);
  EXPECT_TRUE(checked.Recv().err);
  checked.Close();
  // The panic must come from transform itself: nothing is read from the returned stream here, so a
  // check delayed until the first Recv would give "no panic".
  EXPECT_EQ(PanicText([&] {
              deferred->checker->transform(packStreamReader(StreamReaderFromArray<int>({1})));
            }),
            "field mapping edge stream value isn't map[string]any");
}

// ---- extraction and building ----

TEST(FieldMappingTest, RecordFieldIntoMapKey) {
  std::vector<FieldMappingPtr> mappings = {From("first", MapFields("A", "x"))};
  ASSERT_TRUE(validateFieldMapping(TypeOf<Source>(), TypeOf<StringMap>(), mappings).ok());

  Source out;
  out.A = "alpha";
  out.N = 3;
  Result<Any> mapped = fieldMap(mappings, false, std::nullopt)(Any(out));
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  const AnyMap* m = mapped->As<AnyMap>();
  ASSERT_NE(m, nullptr);
  // N is set to 3 but not mapped; a size of 1 shows that unmapped fields do not leak into the map.
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("x").Get<std::string>(), "alpha");

  // The second half of the trip: the helper of a node with input type StringMap turns the AnyMap
  // entry x into a typed string entry.
  Result<Any> input = newGenericHelper<StringMap, int>()->inputFieldMappingConverter.invoke(*mapped);
  ASSERT_TRUE(input.ok()) << input.error().message();
  EXPECT_EQ(input->Get<StringMap>(), (StringMap{{"x", "alpha"}}));
}

TEST(FieldMappingTest, ExtractionAlongPaths) {
  Source out;
  out.A = "alpha";
  out.Ptr = std::make_shared<Inner>(Inner{"inner", 2});
  out.Counts = {{"apples", 4}};
  out.Payload = AnyMap{{"Name", Any(std::string("from map"))}};
  struct Case {
    FieldMappingPtr mapping;
    Any want;
  };
  // Each case writes to the same target x, so one lookup serves them all. N is left at 0, hence
  // the extractor's 0 + 10 = 10.
  const Case cases[] = {
      {From("p", MapFieldPaths({"Ptr", "Name"}, {"x"})), Any(std::string("inner"))},
      {From("p", MapFieldPaths({"Counts", "apples"}, {"x"})), Any(4)},
      {From("p", MapFieldPaths({"Payload", "Name"}, {"x"})), Any(std::string("from map"))},
      {From("p", ToField("x")), Any(out)},
      {From("p", WithCustomExtractor([](const Any& v) -> Result<Any> { return Any(v.As<Source>()->N + 10); },
                                     {"x"})),
       Any(10)},
  };
  for (const auto& c : cases) {
    Result<Any> r = fieldMap({c.mapping}, false, std::nullopt)(Any(out));
    ASSERT_TRUE(r.ok()) << c.mapping->String() << ": " << r.error().message();
    EXPECT_EQ(r->As<AnyMap>()->at("x"), c.want) << c.mapping->String();
  }

  // A record held by the interface is walked like a record.
  out.Payload = Inner{"held", 1};
  Result<Any> held = fieldMap({From("p", MapFieldPaths({"Payload", "Name"}, {"x"}))}, false, std::nullopt)(Any(out));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->As<AnyMap>()->at("x").Get<std::string>(), "held");

  // Extractor errors end the conversion.
  Error boom = Error::New("boom");
  auto failing = From("p", WithCustomExtractor([boom](const Any&) -> Result<Any> { return boom; }, {"x"}));
  // Is searches the error chain, so the extractor's error may be wrapped on the way but must
  // remain findable.
  EXPECT_TRUE(Is(fieldMap({failing}, false, std::nullopt)(Any(out)).error(), boom));
}

TEST(FieldMappingTest, RunTimeSourceErrors) {
  Source out;
  out.Payload = std::string("just text");
  struct Case {
    FieldPath from;
    std::string error;
  };
  // Each case fails for its own reason: Payload holds a string, which has nothing below it; Ptr
  // was never set and is null; Counts is empty, so pears is missing.
  const Case cases[] = {
      {{"Payload", "Name"},
       "field mapping from an interface type, but actual type is not struct, struct ptr or map. InterfaceType= "
       "interface {}, ActualType= string"},
      {{"Ptr", "Name"}, "intermediate source value on path=[Ptr Name] is nil for type [*compose.Inner]"},
      {{"Counts", "pears"}, "field mapping from a map key, but key not found in input. key=pears"},
  };
  for (const auto& c : cases) {
    Result<Any> r = fieldMap({From("p", MapFieldPaths(c.from, {"x"}))}, false, std::nullopt)(Any(out));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The interface error and a missing key can be told apart from their records.
  Result<Any> viaInterface = fieldMap({From("p", MapFieldPaths({"Payload", "Name"}, {"x"}))}, true, std::nullopt)(Any(out));
  // This conversion was made with allowMapKeyNotFound set to true. The tolerance covers missing
  // map keys only, so a value that cannot be walked is still an error.
  EXPECT_NE(As<errInterfaceNotValidForFieldMapping>(viaInterface.error()), nullptr);
  // A record reached through the interface reports its own missing field.
  out.Payload = Inner{};
  Result<Any> noField = fieldMap({From("p", MapFieldPaths({"Payload", "Nope"}, {"x"}))}, false, std::nullopt)(Any(out));
  EXPECT_EQ(noField.error().message(),
            "field mapping from a struct field, but field not found. field=Nope, inputType=compose.Inner");
}

// Runs one edge converter in both modes, since the same missing key is tolerated in a stream chunk
// and fatal in a single value.
TEST(FieldMappingTest, StreamChunkWithoutMappedKeyLeavesTargetOut) {
  std::vector<FieldMappingPtr> mappings = {From("p", MapFields("a", "x")), From("p", MapFields("b", "y"))};
  handlerPair edge = fieldMappingEdgeConverter(mappings, std::nullopt);
  streamReader in = packStreamReader(StreamReaderFromArray<StringMap>(
      {StringMap{{"a", "1"}}, StringMap{{"b", "2"}}, StringMap{{"a", "3"}, {"b", "4"}}}));
  streamReader outStream = edge.transform(std::move(in));
  auto [maps, ok] = unpackStreamReader<AnyMap>(outStream);
  ASSERT_TRUE(ok);
  std::vector<AnyMap> got;
  // Reads up to ten items although three are expected, so a stream that never reports its end
  // fails the size check instead of hanging the test.
  for (int i = 0; i < 10; ++i) {
    auto item = maps.Recv();
    if (item.err == ErrEOF) break;
    ASSERT_FALSE(item.err) << item.err.message();
    got.push_back(item.chunk);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (AnyMap{{"x", Any(std::string("1"))}}));
  EXPECT_EQ(got[1], (AnyMap{{"y", Any(std::string("2"))}}));
  EXPECT_EQ(got[2], (AnyMap{{"x", Any(std::string("3"))}, {"y", Any(std::string("4"))}}));

  // A single value lacking the key is an error that wraps the key record.
  Result<Any> single = edge.invoke(Any(StringMap{{"b", "2"}}));
  ASSERT_FALSE(single.ok());
  const auto* missing = As<errMapKeyNotFound>(single.error());
  // The record must be found through whatever wraps it. The input has b but not a, so only the
  // mapping a to x can fail, and mapKey must be a.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->mapKey, "a");
}

TEST(FieldMappingTest, BuildingInputs) {
  // Shared with the last case, which compares pointers: an empty target path must hand over this
  // very reference and not a rebuilt record of equal content.
  auto inner = std::make_shared<Inner>(Inner{"whole", 9});
  struct Case {
    std::string name;
    const Type* type;
    AnyMap mapped;
    // Inspects the built value. A failing ASSERT inside leaves only the lambda, which is why these
    // return void, and the loop then goes on to the next case.
    std::function<void(const Any&)> check;
  };
  const std::vector<Case> cases = {
      {"fields and a missing reference are filled", TypeOf<Target>(),
       AnyMap{{"Name", Any(std::string("n"))}, {joinFieldPath({"In", "Level"}), Any(5)}},
       [](const Any& v) {
         const Target* t = v.As<Target>();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->Name, "n");
         // The mapped values name only In, Level, so a non-null In shows that the missing Inner
         // was created on the way down.
         ASSERT_TRUE(t->In);
         EXPECT_EQ(t->In->Level, 5);
       }},
      {"a nested map that does not exist yet is created", TypeOf<Target>(),
       AnyMap{{joinFieldPath({"Extra", "outer", "inner"}), Any(1)}},
       [](const Any& v) {
         const Target* t = v.As<Target>();
         ASSERT_NE(t, nullptr);
         const AnyMap* outer = t->Extra.at("outer").As<AnyMap>();
         ASSERT_NE(outer, nullptr);
         EXPECT_EQ(outer->at("inner").Get<int>(), 1);
       }},
      {"an absent value leaves a field unchanged and zeroes a map entry", TypeOf<Target>(),
       AnyMap{{"Name", Any()}, {joinFieldPath({"Extra", "k"}), Any()}},
       [](const Any& v) {
         const Target* t = v.As<Target>();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->Name, "");
         ASSERT_EQ(t->Extra.count("k"), 1u);
         EXPECT_FALSE(t->Extra.at("k").has_value());
       }},
      {"a reference input gets a fresh record", TypeOf<std::shared_ptr<Target>>(),
       AnyMap{{"Count", Any(2)}},
       [](const Any& v) {
         const auto* t = v.As<std::shared_ptr<Target>>();
         ASSERT_NE(t, nullptr);
         ASSERT_TRUE(*t);
         EXPECT_EQ((*t)->Count, 2);
       }},
      {"the empty interface becomes a map of maps", TypeOf<Any>(),
       AnyMap{{joinFieldPath({"a", "b"}), Any(std::string("c"))}},
       [](const Any& v) {
         const AnyMap* a = v.As<AnyMap>();
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->at("a").As<AnyMap>()->at("b").Get<std::string>(), "c");
       }},
      {"an empty path replaces the whole value", TypeOf<std::shared_ptr<Inner>>(), AnyMap{{"", Any(inner)}},
       [inner](const Any& v) { EXPECT_EQ(v.Get<std::shared_ptr<Inner>>(), inner); }},
  };
  for (const auto& c : cases) {
    // Puts the case name into every failure below, including those raised inside the check
    // lambdas.
    SCOPED_TRACE(c.name);
    Result<Any> r = convertTo(c.mapped, c.type);
    ASSERT_TRUE(r.ok()) << r.error().message();
    c.check(*r);
  }
  // A value of the wrong type for its field fails the build.
  EXPECT_FALSE(convertTo(AnyMap{{"Count", Any(std::string("x"))}}, TypeOf<Target>()).ok());
}

// The helper is typed by a node's input and output, here Target and Inner. Its converters panic on
// anything but an AnyMap, since that is a wiring mistake and not a data error to report to the
// caller.
TEST(FieldMappingTest, HelperConvertersNeedMaps) {
  genericHelperPtr h = newGenericHelper<Target, Inner>();
  EXPECT_EQ(PanicText([&] { (void)h->inputFieldMappingConverter.invoke(Any(3)); }),
            "unexpected input type. expected: map[string]interface {}, got: int");
  EXPECT_EQ(PanicText([&] { h->outputFieldMappingConverter.transform(packStreamReader(StreamReaderFromArray<int>({1}))); }),
            "mappingStreamAssign incoming streamReader chunk type not map[string]any");

  // Per chunk the output side builds the output type.
  streamReader chunks = packStreamReader(
      StreamReaderFromArray<AnyMap>({AnyMap{{"Name", Any(std::string("a"))}}, AnyMap{{"Level", Any(2)}}}));
  // Each chunk is built into an Inner of its own: the first carries Name a, the second Level 2,
  // and two chunks in give two chunks out before the end of the stream.
  streamReader built = h->outputFieldMappingConverter.transform(std::move(chunks));
  auto [typed, ok] = unpackStreamReader<Inner>(built);
  ASSERT_TRUE(ok);
  auto first = typed.Recv();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.chunk.Name, "a");
  auto second = typed.Recv();
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.chunk.Level, 2);
  EXPECT_EQ(typed.Recv().err, ErrEOF);
}

TEST(FieldMappingTest, DuplicateTargets) {
  // One source field may feed several targets; only the targets have to differ.
  EXPECT_FALSE(checkMappingTargets("n", {From("a", MapFields("A", "x")), From("b", MapFields("A", "y"))}));
  // The two mappings come from different predecessors. Duplicates are judged per receiving node
  // across its edges, because their maps are merged under target keys and one value would hide the
  // other.
  Error dup = checkMappingTargets("n", {From("a", MapFields("A", "x")), From("b", MapFields("B", "x"))});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.message(), "duplicate mapping target field: x of node[n]");
}

// ---- mapped edges in a graph ----

TEST(FieldMappingTest, MappedEdgesInAGraph) {
  // Source.A and the nested Ptr.Name go into two keys of the lambda's map.
  auto build = [](std::vector<FieldMappingPtr> mappings) {
    auto g = NewGraph<Source, StringMap>();
    EXPECT_FALSE(g->AddLambdaNode("join", InvokableLambda<StringMap, StringMap>(
                                              [](const Context&, const StringMap& in) -> Result<StringMap> {
                                                StringMap out = in;
                                                // Indexing with at needs the count check first, as a
                                                // target can be absent from the input. With both
                                                // keys present the result is alpha+beta.
                                                out["joined"] = in.count("x") ? in.at("x") : "";
                                                if (in.count("y")) out["joined"] += "+" + in.at("y");
                                                return out;
                                              })));
    Error err = AddMappedEdge(*g, START, "join", mappings);
    // The second edge is added only after the first succeeds, so the error returned is the one
    // from the mapped edge.
    if (!err) err = g->AddEdge("join", END);
    return std::make_pair(g, err);
  };
  auto [g, err] = build({MapFields("A", "x"), MapFieldPaths({"Ptr", "Name"}, {"y"})});
  ASSERT_FALSE(err) << err.message();
  auto r = g->Compile(Context{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  Source in;
  in.A = "alpha";
  in.Ptr = std::make_shared<Inner>(Inner{"beta", 0});
  StringMap want{{"x", "alpha"}, {"y", "beta"}, {"joined", "alpha+beta"}};
  auto invoked = (*r)->Invoke(Context{}, in);
  ASSERT_TRUE(invoked.ok()) << invoked.error().message();
  EXPECT_EQ(*invoked, want);
  auto streamed = (*r)->Stream(Context{}, in);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  auto chunk = streamed->Recv();
  ASSERT_FALSE(chunk.err) << chunk.err.message();
  // The lambda is not a streaming one, so the first chunk already holds the whole map and no
  // joining is needed.
  EXPECT_EQ(chunk.chunk, want);
  streamed->Close();

  // A failing source path at run time surfaces as a run error naming it.
  in.Ptr = nullptr;
  // Reuses the compiled graph: the types still fit, so validation had nothing to object to, and
  // only the value passed to this run is at fault.
  auto failed = (*r)->Invoke(Context{}, in);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("intermediate source value on path=[Ptr Name] is nil"), std::string::npos)
      << failed.error().message();

  // Build-time errors stick to the graph; duplicate targets fail the compile.
  auto [bad, badErr] = build({MapFields("N", "x")});
  // N is an int and the values of StringMap are strings, so this mapping can never fit and the
  // edge is refused at once.
  EXPECT_NE(badErr.message().find("is absolutely not assignable"), std::string::npos) << badErr.message();
  auto [dup, dupErr] = build({MapFields("A", "x"), MapFieldPaths({"Ptr", "Name"}, {"x"})});
  // Both sources are strings and fit x one by one, so adding the edge succeeds. The clash is found
  // when Compile looks at the mappings into the node together.
  ASSERT_FALSE(dupErr) << dupErr.message();
  auto dupCompiled = dup->Compile(Context{});
  ASSERT_FALSE(dupCompiled.ok());
  EXPECT_EQ(dupCompiled.error().message(), "duplicate mapping target field: x of node[join]");
}

// A record field of an interface type takes a reference that implements it,
// and a field of a reference type takes an interface value holding one.
using testing::ShapePtr;
using testing::SquarePtr;
// Holds the concrete reference type, Held the interface it implements. Mapping between their
// fields in either direction tests the two run-time conversions.
struct Made {
  SquarePtr Sq;
};
RAVO_DESCRIBE(Made, RAVO_FIELD(Sq))
struct Held {
  ShapePtr S;
};
RAVO_DESCRIBE(Held, RAVO_FIELD(S))

TEST(FieldMappingTest, InterfaceFieldsFollowTheImplementations) {
  auto square = &testing::SquareOfLength;
  // *Square into a Shape field: sure to fit.
  auto up = NewGraph<Str, double>();
  ASSERT_FALSE(up->AddLambdaNode(
      "make", InvokableLambda<Str, Made>(
                  [square](const Context&, const Str& in) -> Result<Made> { return Made{square(in)}; })));
  ASSERT_FALSE(up->AddLambdaNode(
      "area", InvokableLambda<Held, double>([](const Context&, const Held& h) -> Result<double> {
        // Turns a reference lost in conversion into a run error that the test can print, instead
        // of a null dereference.
        if (!h.S) return Error::New("no shape");
        return h.S->Area();
      })));
  ASSERT_FALSE(up->AddEdge(START, "make"));
  // The static type SquarePtr implements the interface, so this is a "must" fit, yet the value
  // still has to be converted into a ShapePtr on the way.
  ASSERT_FALSE(AddMappedEdge(*up, "make", "area", {MapFields("Sq", "S")}));
  ASSERT_FALSE(up->AddEdge("area", END));
  // A Shape field into a *Square field: checked on the value.
  auto down = NewGraph<Str, double>();
  ASSERT_FALSE(down->AddLambdaNode(
      "hold", InvokableLambda<Str, Held>(
                  [square](const Context&, const Str& in) -> Result<Held> { return Held{square(in)}; })));
  ASSERT_FALSE(down->AddLambdaNode(
      "side", InvokableLambda<Made, double>([](const Context&, const Made& m) -> Result<double> {
        if (!m.Sq) return Error::New("no square");
        return m.Sq->Side;
      })));
  ASSERT_FALSE(down->AddEdge(START, "hold"));
  // The reverse direction is only a "may" fit: the edge is accepted now, and each value is checked
  // for actually holding a square.
  ASSERT_FALSE(AddMappedEdge(*down, "hold", "side", {MapFields("S", "Sq")}));
  ASSERT_FALSE(down->AddEdge("side", END));

  struct Case {
    const char* name;
    std::shared_ptr<Graph<Str, double>> g;
    double want;
  };
  // The input "abc" has length 3, so the side is 3 and the area 3 * 3 = 9; the two wanted results
  // differ because each graph reads a different property.
  for (const Case& c : {Case{"reference into interface", up, 9}, Case{"interface into reference", down, 3}}) {
    auto r = c.g->Compile(Context{});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    auto invoked = (*r)->Invoke(Context{}, "abc");
    ASSERT_TRUE(invoked.ok()) << c.name << ": " << invoked.error().message();
    EXPECT_EQ(*invoked, c.want) << c.name;
    auto streamed = (*r)->Stream(Context{}, "abc");
    ASSERT_TRUE(streamed.ok()) << c.name << ": " << streamed.error().message();
    // Joins whatever chunks the stream delivers before comparing, so the check does not depend on
    // how many there are.
    auto joined = concatStreamReader(std::move(streamed).value());
    ASSERT_TRUE(joined.ok()) << c.name << ": " << joined.error().message();
    EXPECT_EQ(*joined, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ravo::compose
