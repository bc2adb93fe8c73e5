/*
 * Exercises OrderedMap and the JSON helpers declared beside it, using small maps whose insertion
 * order differs from key order, so that sorting by key would show up as a failure. Container tests
 * read entries back both by iteration, which walks the list, and by key, which goes through the
 * index, so the two structures are checked against each other. The later tests reach the same maps
 * through type descriptors and JSON text, then call the text scanners directly on literals. Each
 * test builds its own data, but steps inside a test build on the state left by earlier ones.
 */
#include "ravo/platform/ordered_map.h"

#include <gtest/gtest.h>

#include <memory>

#include "ravo/platform/any.h"
#include "ravo/platform/json.h"

namespace ravo {
namespace {

using Map = OrderedMap<std::string, int>;

// Copies the entries by iteration into a vector of pairs, whose equality is positional, so a
// comparison checks order as well as content.
std::vector<std::pair<std::string, int>> Entries(const Map& m) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

TEST(OrderedMapTest, KeepsInsertionOrderThroughSetIndexAndErase) {
  Map m;
  EXPECT_TRUE(m.Set("zeta", 1));
  EXPECT_TRUE(m.Set("alpha", 2));
  // The absent key is first appended with V{}, here 0, and the assignment then overwrites that
  // value through the returned reference.
  m["mid"] = 3;
  EXPECT_FALSE(m.Set("zeta", 10));  // replaced in place
  m["alpha"] += 5;
  using E = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Entries(m), (E{{"zeta", 10}, {"alpha", 7}, {"mid", 3}}));

  EXPECT_EQ(m.erase("alpha"), 1u);
  EXPECT_EQ(m.erase("alpha"), 0u);
  m.Set("alpha", 1);  // a removed key comes back at the end
  EXPECT_EQ(Entries(m), (E{{"zeta", 10}, {"mid", 3}, {"alpha", 1}}));
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"zeta", "mid", "alpha"}));

  // Erasing by iterator returns the following entry: with the order zeta, mid, alpha, removing
  // zeta yields mid.
  auto it = m.erase(m.find("zeta"));
  EXPECT_EQ(it->first, "mid");
  ASSERT_NE(m.Get(std::string_view("mid")), nullptr);
  EXPECT_EQ(*m.Get("mid"), 3);
  EXPECT_EQ(m.Get("zeta"), nullptr);
  EXPECT_TRUE(m.contains("alpha"));
  EXPECT_EQ(m.size(), 2u);
}

TEST(OrderedMapTest, CopiesAndMovesKeepAWorkingIndex) {
  Map a{{"b", 1}, {"a", 2}};
  Map copy = a;
  // The index holds list iterators, so a copy has to rebuild it over its own nodes; with a's
  // iterators, this Set would write 5 into a.
  copy.Set("b", 5);  // must not touch a
  EXPECT_EQ(*a.Get("b"), 1);
  EXPECT_EQ(*copy.Get("b"), 5);

  Map moved = std::move(copy);
  moved.Set("c", 3);
  moved.erase("a");
  EXPECT_EQ(Entries(moved), (std::vector<std::pair<std::string, int>>{{"b", 5}, {"c", 3}}));
  EXPECT_TRUE(copy.empty());  // NOLINT: moved-from maps are empty and usable
  copy.Set("x", 1);
  EXPECT_EQ(copy.size(), 1u);

  Map assigned;
  assigned = a;
  // Emptying the source destroys its nodes, so the lookups below work only if the assigned map's
  // index points at its own list.
  a.clear();
  EXPECT_EQ(*assigned.Get("a"), 2);
  EXPECT_EQ(assigned.find("a")->second, 2);
}

TEST(OrderedMapTest, EqualityComparesOrderButTheTypeLayerComparesByKey) {
  Map ab{{"a", 1}, {"b", 2}};
  Map ba{{"b", 2}, {"a", 1}};
  EXPECT_FALSE(ab == ba);
  EXPECT_TRUE(ab == Map({{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(ab == Map({{"a", 1}, {"b", 3}}));
  EXPECT_TRUE(DeepEqual(Any(ab), Any(ba)));
  EXPECT_FALSE(DeepEqual(Any(ab), Any(Map({{"a", 1}}))));
}

TEST(OrderedMapTest, TypeLayerSeesAMap) {
  const Type* t = TypeOf<Map>();
  EXPECT_EQ(t->kind(), Kind::Map);
  EXPECT_EQ(t->Key(), TypeOf<std::string>());
  EXPECT_EQ(t->Elem(), TypeOf<int>());
  // Decoders building a map from descriptors alone get a std::map.
  const Type* plain = TypeOf<std::map<std::string, int>>();
  EXPECT_EQ(Type::MapOf(TypeOf<std::string>(), TypeOf<int>()), plain);

  Map m{{"x", 1}};
  ValueRef r = ValueRef::Of(m);
  EXPECT_EQ(r.MapLen(), 1u);
  // The new key is appended to the underlying map and the returned reference writes 2 into its
  // value slot, so m itself changes.
  r.MapEmplace(Any(std::string("y"))).SetInt(2);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.MapIndex(Any(std::string("y"))).Int(), 2);
  std::vector<std::string> seen;
  r.MapRange([&](ValueRef k, ValueRef) { seen.push_back(k.Str()); });
  EXPECT_EQ(seen, m.Keys());
}

struct Holder {
  OrderedMap<std::string, std::shared_ptr<int>> Props;
};
RAVO_DESCRIBE(Holder, RAVO_FIELD(Props, R"(json:"props")"))

TEST(OrderedMapTest, JSONKeepsTheMapsOrderBothWays) {
  Holder h;
  h.Props.Set("zeta", std::make_shared<int>(1));
  h.Props.Set("alpha", nullptr);
  h.Props.Set("mid", std::make_shared<int>(3));
  auto text = MarshalJSON(h);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"props":{"zeta":1,"alpha":null,"mid":3}})");

  Holder back;
  ASSERT_TRUE(UnmarshalJSON(R"({"props": {"b\u0022q": 1, "a": 2, "b\"q": 5 , "c":null}})", &back).ok());
  EXPECT_EQ(back.Props.Keys(), (std::vector<std::string>{"b\"q", "a", "c"}));
  EXPECT_EQ(**back.Props.Get("b\"q"), 5);  // a repeated key keeps its first place
  // Get returns a pointer to the stored shared_ptr, so a present key with a null value differs
  // from an absent key, for which Get itself returns nullptr.
  EXPECT_EQ(*back.Props.Get("c"), nullptr);

  ASSERT_TRUE(UnmarshalJSON(R"({"props":null})", &back).ok());
  EXPECT_TRUE(back.Props.empty());

  Error err = UnmarshalJSON(R"({"props":[1]})", &back);
  EXPECT_EQ(err.message(), "json: cannot unmarshal array into value of type map[string]*int");
}

TEST(OrderedMapTest, MemberAndElementScanning) {
  std::vector<std::string> got;
  // Brackets inside strings must not close a value: "]}" belongs to the array in a, and "}" is the
  // whole of b.
  Error err = ForEachJSONMember(R"( { "a" : {"x":[1,"]}"]} , "b":"}", "c" : -1.5e3 } )", "T",
                                [&](const std::string& k, std::string_view v) {
                                  got.push_back(k + "=" + std::string(v));
                                  return Error();
                                });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, (std::vector<std::string>{R"(a={"x":[1,"]}"]})", R"(b="}")", "c=-1.5e3"}));

  got.clear();
  err = ForEachJSONElement(R"([ true, {"k":[]}, "s" ,null])", "T", [&](std::string_view v) {
    got.emplace_back(v);
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, (std::vector<std::string>{"true", R"({"k":[]})", R"("s")", "null"}));

  // An error from the callback ends the walk.
  int calls = 0;
  Error stop = Error::New("stop");
  EXPECT_EQ(
      ForEachJSONElement("[1,2,3]", "T", [&](std::string_view) { return ++calls == 2 ? stop : Error(); }),
      stop);
  EXPECT_EQ(calls, 2);

  // Calling an empty std::function throws, so with nullptr as the callback these checks also
  // require that the input is settled before any callback runs.
  EXPECT_EQ(ForEachJSONMember("[1]", "T", nullptr).message(),
            "json: cannot unmarshal array into value of type T");
  EXPECT_EQ(ForEachJSONElement("{}", "T", nullptr).message(),
            "json: cannot unmarshal object into value of type T");
  EXPECT_TRUE(ForEachJSONMember("null", "T", nullptr).ok());
  EXPECT_FALSE(ForEachJSONMember(R"({"a":})", "T", nullptr).ok());
  // Element 1 is valid by itself, so the trailing comma has to be found before the first element
  // is handed out.
  EXPECT_FALSE(ForEachJSONElement("[1,]", "T", nullptr).ok());
}

TEST(OrderedMapTest, SettingMembersOfAJSONObject) {
  struct Case {
    const char* object;
    std::vector<std::pair<std::string, std::string>> members;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      // A present key keeps its place; new keys follow in the given order;
      // kept values are copied as they are (spaces inside included).
      {R"({"model":"m", "n": [1, 2], "stream":false})",
       {{"stream", "true"}, {"zeta", R"({"a":1})"}, {"alpha", "null"}},
       R"({"model":"m","n":[1, 2],"stream":true,"zeta":{"a":1},"alpha":null})"},
      {"{}", {{"k", "\"<v>\""}}, R"({"k":"<v>"})"},
      {"null", {{"k", "1"}}, R"({"k":1})"},
      {R"({"a":1,"a":2})", {}, R"({"a":2})"},
      {"[1]", {{"k", "1"}}, nullptr},
      {R"({"a":})", {{"k", "1"}}, nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = SetJSONMembers(c.object, "request", c.members);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.object;
      // A failed result holds no text to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.object << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.object;
  }

  std::map<std::string, std::string_view> members;
  // The map receives views into the input text; a string literal lives for the whole program, so
  // they are still valid when compared below.
  ASSERT_TRUE(JSONObjectMembers(R"({"a": {"b":[1]}, "c":"d", "a":3})", "T", &members).ok());
  EXPECT_EQ(members, (std::map<std::string, std::string_view>{{"a", "3"}, {"c", "\"d\""}}));
  EXPECT_EQ(JSONObjectMembers("true", "T", &members).message(), "json: cannot unmarshal bool into value of type T");
}

}  // namespace
}  // namespace ravo
