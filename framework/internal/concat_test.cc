/*
 * Checks joins through the typed `ConcatItems`, the run-time typed `ConcatItemsAny` and functions
 * taken straight from the registry, covering plain values, records and maps. Results are compared
 * by value, or by address where sharing or copying of storage is the point, and failures by their
 * exact message. The registry is shared by the whole process and has no removal, so a function
 * registered in one test stays in force for the tests after it. Tests that replace an entry
 * therefore either use a type of their own, register again before relying on it, or put equivalent
 * behaviour back. The last two tests join on other threads, with registration finished beforehand
 * and then still going on.
 */
#include "ravo/framework/internal/concat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ravo::internal {
namespace {

using AnyMap = std::map<std::string, Any>;

// A record with no concat function of its own.
struct Note {
  std::string Text;
};
RAVO_DESCRIBE(Note, RAVO_FIELD(Text))

// A named number whose chunks add up, registered by the tests.
RAVO_NAMED_SCALAR(Tokens, int64_t);
// A named number registered once, then replaced.
RAVO_NAMED_SCALAR(Score, int);

// Gives a success a visible text, so a join that should have failed shows up as a mismatch against
// the expected message.
std::string ErrText(const Error& err) { return err ? err.message() : "<no error>"; }

TEST(ConcatRegistryTest, BuiltinsJoinTextsAndKeepTheLastOfEverythingElse) {
  using namespace std::chrono;
  // Both differ from the epoch, which is the zero value of a time point, so the time row below can
  // end on a zero that must win.
  const system_clock::time_point t1{seconds(1)}, t2{seconds(2)};
  struct Case {
    const char* name;
    const Type* type;
    std::vector<Any> items;
    Any want;
  };
  // Several rows tell the last-element rule from the fallback for types without a function. For
  // int, 1, 0, 2 holds two non-zero values, which the fallback would reject, while the entry gives
  // 2. For int16, 1, 0 must give 0, where the fallback would skip the zero and give 1.
  const Case cases[] = {
      {"string",
       TypeOf<std::string>(),
       {std::string("Hel"), std::string(""), std::string("lo")},
       std::string("Hello")},
      {"int", TypeOf<int>(), {1, 0, 2}, 2},
      {"int8", TypeOf<int8_t>(), {int8_t{1}, int8_t{2}}, int8_t{2}},
      {"int16", TypeOf<int16_t>(), {int16_t{1}, int16_t{0}}, int16_t{0}},
      {"int32", TypeOf<Int32>(), {Int32{5}, Int32{3}}, Int32{3}},
      {"int64", TypeOf<int64_t>(), {int64_t{7}, int64_t{9}}, int64_t{9}},
      {"uint", TypeOf<unsigned>(), {1u, 2u}, 2u},
      {"uint8", TypeOf<uint8_t>(), {uint8_t{1}, uint8_t{2}}, uint8_t{2}},
      {"uint16", TypeOf<uint16_t>(), {uint16_t{1}, uint16_t{2}}, uint16_t{2}},
      {"uint32", TypeOf<Uint32>(), {Uint32{1u}, Uint32{2u}}, Uint32{2u}},
      {"uint64", TypeOf<uint64_t>(), {uint64_t{1}, uint64_t{2}}, uint64_t{2}},
      {"uintptr", TypeOf<Uintptr>(), {Uintptr{uint64_t{1}}, Uintptr{uint64_t{2}}}, Uintptr{uint64_t{2}}},
      {"bool", TypeOf<bool>(), {true, false}, false},
      {"float32", TypeOf<float>(), {1.5f, 2.5f}, 2.5f},
      {"float64", TypeOf<double>(), {1.5, 0.0}, 0.0},
      {"time",
       TypeOf<system_clock::time_point>(),
       {t1, t2, system_clock::time_point{}},
       system_clock::time_point{}},
      {"duration", TypeOf<nanoseconds>(), {nanoseconds(3), nanoseconds(4)}, nanoseconds(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing entry would otherwise surface only as a confusing join error, since the join falls
    // back to the non-zero rule.
    ASSERT_NE(GetConcatFunc(c.type), nullptr);
    Result<Any> got = ConcatItemsAny(c.type, c.items);
    ASSERT_TRUE(got.ok()) << ErrText(got.error());
    EXPECT_TRUE(DeepEqual(*got, c.want)) << got->String() << " want " << c.want.String();
  }
  // The typed entry point reaches the same functions.
  EXPECT_EQ(*ConcatItems<std::string>({"a", "b", "c"}), "abc");
  // This path passes the vector straight to the function stored as registered, without wrapping
  // each number in an `Any`.
  EXPECT_EQ(*ConcatItems<double>({1.0, 2.0, 3.0}), 3.0);
  // The earlier time comes last and wins, so position decides and not the size of the value.
  EXPECT_EQ(*ConcatItems(std::vector<system_clock::time_point>{t2, t1}), t1);
}

// A single element is returned before any function lookup or zero test. Copying a shared pointer
// keeps its target, so equal addresses show that the record itself was not rebuilt.
TEST(ConcatItemsTest, OneElementIsReturnedItself) {
  auto note = std::make_shared<Note>(Note{"only"});
  Result<std::shared_ptr<Note>> got = ConcatItems<std::shared_ptr<Note>>({note});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), note.get());

  // The erased join copies the `Any`, and the pointer inside it still leads to the same record.
  Result<Any> erased = ConcatItemsAny(TypeOf<std::shared_ptr<Note>>(), {Any(note)});
  ASSERT_TRUE(erased.ok());
  EXPECT_EQ(erased->As<std::shared_ptr<Note>>()->get(), note.get());
}

// Depends on `Note` having no registry entry; registering one in any test of this binary would
// change these results.
TEST(ConcatItemsTest, WithoutAConcatFunctionAtMostOneValueMayBeNonZero) {
  EXPECT_EQ(GetConcatFunc(TypeOf<Note>()), nullptr);
  // The scan skips both empty notes and keeps a pointer to the middle one, whatever its position
  // in the list.
  Result<Note> one = ConcatItems<Note>({Note{}, Note{"x"}, Note{}});
  ASSERT_TRUE(one.ok()) << ErrText(one.error());
  EXPECT_EQ(one->Text, "x");

  // Nothing non-zero is found, so the result is a default `Note` and not an error.
  Result<Note> none = ConcatItems<Note>({Note{}, Note{}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Text, "");

  // The scan remembers "x", skips the empty note and fails on reaching "y". It does not compare
  // the two, so equal non-zero values would fail as well.
  Result<Note> two = ConcatItems<Note>({Note{"x"}, Note{}, Note{"y"}});
  EXPECT_EQ(ErrText(two.error()), "cannot concat multiple non-zero value of type internal.Note");

  // The erased form applies the same rule, and with the interface as element
  // type an absent value is the zero value.
  Result<Any> erased = ConcatItemsAny(TypeOf<Note>(), {Any(Note{"x"}), Any(Note{"y"})});
  EXPECT_EQ(ErrText(erased.error()), "cannot concat multiple non-zero value of type internal.Note");
  Result<Any> iface = ConcatItemsAny(TypeOf<Any>(), {Any(), Any(5), Any()});
  ASSERT_TRUE(iface.ok());
  EXPECT_EQ(iface->Get<int>(), 5);
  // For the interface type only an absent value counts as zero. The held 0 is present, so it is a
  // second non-zero value next to 5 and the join fails.
  Result<Any> iface_two = ConcatItemsAny(TypeOf<Any>(), {Any(5), Any(0)});
  EXPECT_EQ(ErrText(iface_two.error()), "cannot concat multiple non-zero value of type interface {}");
}

// `ConcatItemsAny` compares every item's type with the element type before it looks for a
// function, so the text function never sees the number.
TEST(ConcatItemsTest, ErasedItemsMustHoldTheElementType) {
  Result<Any> got = ConcatItemsAny(TypeOf<std::string>(), {Any(std::string("a")), Any(1)});
  EXPECT_EQ(ErrText(got.error()), "unexpected slice element type. Got int, expected string");
}

// Registration replaces an earlier entry; typed and erased callers see it,
// and the registered function gets the whole list.
TEST(ConcatRegistryTest, RegisteredFunctionsJoinTheWholeListAndReplaceEarlierOnes) {
  // A sum differs from both the last element and the non-zero rule: 1, 2, 3 gives 6, which only a
  // function that received the whole list can return.
  RegisterStreamChunkConcatFunc<Tokens>([](const std::vector<Tokens>& items) -> Result<Tokens> {
    int64_t sum = 0;
    for (const Tokens& t : items) sum += t.value;
    return Tokens{sum};
  });
  Result<Tokens> sum = ConcatItems<Tokens>({Tokens{1}, Tokens{2}, Tokens{3}});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->value, 6);

  // Points into the entry of the current snapshot. It is held across the replacement below on
  // purpose.
  const ErasedConcatFunc* erased = GetConcatFunc(TypeOf<Tokens>());
  ASSERT_NE(erased, nullptr);
  Result<Any> via_erased = (*erased)({Any(Tokens{4}), Any(Tokens{5})});
  ASSERT_TRUE(via_erased.ok());
  EXPECT_EQ(via_erased->Get<Tokens>().value, 9);
  // Calling the function directly skips the check in `ConcatItemsAny`, so this reaches the check
  // inside the erased wrapper. A named number is a type of its own and a plain int64 does not pass
  // for it.
  Result<Any> wrong = (*erased)({Any(Tokens{4}), Any(int64_t{5})});
  EXPECT_EQ(ErrText(wrong.error()), "unexpected slice element type. Got int64, expected internal.Tokens");

  // The error of a registered function must reach the caller unchanged. Two elements are needed to
  // see it, because a single one is returned without calling the function.
  RegisterStreamChunkConcatFunc<Tokens>(
      [](const std::vector<Tokens>&) -> Result<Tokens> { return Error::New("replaced"); });
  EXPECT_EQ(ErrText(ConcatItems<Tokens>({Tokens{1}, Tokens{2}}).error()), "replaced");
  // A function looked up before the replacement stays usable.
  EXPECT_TRUE((*erased)({Any(Tokens{1}), Any(Tokens{2})}).ok());

  // A text function registered by a user replaces the built-in one.
  const ErasedConcatFunc* builtin = GetConcatFunc(TypeOf<std::string>());
  // Returning the first element gives "a", a result the built-in join of "a" and "b" could not
  // produce.
  RegisterStreamChunkConcatFunc<std::string>(
      [](const std::vector<std::string>& items) -> Result<std::string> { return items.front(); });
  EXPECT_EQ(*ConcatItems<std::string>({"a", "b"}), "a");
  // Brings joining in order back for the tests that follow, which expect results such as "xy" from
  // text chunks. The wrapper must call the saved pointer: looking the function up again inside it
  // would find the wrapper itself and recurse without end.
  RegisterStreamChunkConcatFunc<std::string>(
      [builtin](const std::vector<std::string>& items) -> Result<std::string> {
        // The saved function is the erased one, so each text is wrapped in an `Any` first and the
        // result unwrapped afterwards.
        std::vector<Any> erased_items(items.begin(), items.end());
        Result<Any> r = (*builtin)(erased_items);
        if (!r.ok()) return r.error();
        return r->Get<std::string>();
      });
  EXPECT_EQ(*ConcatItems<std::string>({"a", "b"}), "ab");
}

TEST(ConcatMapsTest, ValuesOfOneKeyAreJoinedByTheirType) {
  // Key "a" joins two texts to "xy" and "n" keeps the last number, 2. "b" occurs once and is
  // assigned as it is. "nested" holds maps, so it is joined key by key again, giving "pq" for "t"
  // and the single "u" unchanged.
  const std::vector<AnyMap> inputs = {
      {{"a", std::string("x")}, {"n", 1}, {"nested", AnyMap{{"t", std::string("p")}}}},
      {{"a", std::string("y")}, {"b", 1}, {"n", 2}, {"nested", AnyMap{{"t", std::string("q")}, {"u", true}}}},
  };
  // A deep enough copy to notice if the join wrote into an input map, nested ones included.
  const std::vector<AnyMap> before = inputs;
  Result<AnyMap> got = ConcatItems(inputs);
  ASSERT_TRUE(got.ok()) << ErrText(got.error());
  const AnyMap want = {
      {"a", std::string("xy")},
      {"b", 1},
      {"n", 2},
      {"nested", AnyMap{{"t", std::string("pq")}, {"u", true}}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(inputs, before);

  // Maps of a concrete value type, ordered or not.
  Result<std::map<std::string, std::string>> texts =
      ConcatItems<std::map<std::string, std::string>>({{{"k", "a"}}, {{"k", "b"}, {"j", "c"}}});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"k", "ab"}, {"j", "c"}}));
  // Here the value type comes from the map type itself and not from a held value. Key 1 has 5 and
  // 6 and keeps 6; key 2 occurs once and keeps 7.
  Result<std::unordered_map<int, int>> ints =
      ConcatItems<std::unordered_map<int, int>>({{{1, 5}}, {{1, 6}, {2, 7}}});
  ASSERT_TRUE(ints.ok());
  EXPECT_EQ(*ints, (std::unordered_map<int, int>{{1, 6}, {2, 7}}));
}

TEST(ConcatMapsTest, OneMapGivesANewMapWithTheSameEntries) {
  // The absent value is allowed because one map is copied as a whole; only several values under
  // one key are checked for their types.
  AnyMap m = {{"a", std::string("x")}, {"nil", Any()}};
  Result<AnyMap> typed = ConcatItems<AnyMap>({m});
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(*typed, m);

  Any held = m;
  Result<Any> erased = ConcatItemsAny(TypeOf<AnyMap>(), {held});
  ASSERT_TRUE(erased.ok());
  EXPECT_TRUE(DeepEqual(*erased, held));
  EXPECT_NE(erased->data(), held.data());  // not the input's storage
}

TEST(ConcatMapsTest, Failures) {
  struct Case {
    const char* name;
    std::vector<AnyMap> maps;
    std::string want;
  };
  // The first value under a key sets the expected type, and the first later value that differs is
  // named: 1, 2, 2.5 passes the second value and fails on float64. Two absent values have equal
  // types, both null, so they need the separate null check, without which the join would go on to
  // use a null type. The notes pass the type check and fail later, in the non-zero rule. An error
  // from a nested map comes out unchanged, without naming the key.
  const std::vector<Case> cases = {
      {"text then number",
       {{{"a", std::string("x")}}, {{"a", 1}}},
       "unexpected slice element type. Got int, expected string"},
      {"the first differing type is named",
       {{{"a", 1}}, {{"a", 2}}, {{"a", 2.5}}},
       "unexpected slice element type. Got float64, expected int"},
      {"absent after a value",
       {{{"a", std::string("x")}}, {{"a", Any()}}},
       "unexpected slice element type. Got <nil>, expected string"},
      {"absent first",
       {{{"a", Any()}}, {{"a", std::string("x")}}},
       "unexpected slice element type. Got string, expected <nil>"},
      {"absent twice",
       {{{"a", Any()}}, {{"a", Any()}}},
       "unexpected slice element type. Got <nil>, expected <nil>"},
      {"records without a concat function",
       {{{"a", Note{"x"}}}, {{"a", Note{"y"}}}},
       "cannot concat multiple non-zero value of type internal.Note"},
      {"inside a nested map",
       {{{"m", AnyMap{{"a", 1}}}}, {{"m", AnyMap{{"a", std::string("x")}}}}},
       "unexpected slice element type. Got string, expected int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(ConcatItems(c.maps).error()), c.want);
  }
}

// Registrations happen in the main thread before the readers start; the
// readers then look up and join without locks.
TEST(ConcatRegistryTest, ConcurrentJoinsAfterStartUp) {
  // Returns the first element, so a result of 1 shows that this function ran. Starting the threads
  // afterwards makes the registration visible to each of them.
  RegisterStreamChunkConcatFunc<Score>(
      [](const std::vector<Score>& items) -> Result<Score> { return items.front(); });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&failures] {
      for (int i = 0; i < 500; ++i) {
        if (ConcatItems<Score>({Score{1}, Score{2}})->value != 1) ++failures;
        if (*ConcatItems<std::string>({"a", "b"}) != "ab") ++failures;
        // A map join looks up the text function by the type of the held values, so this reads the
        // registry from inside the join as well.
        Result<AnyMap> m = ConcatItems<AnyMap>({{{"k", std::string("a")}}, {{"k", std::string("b")}}});
        if (!m.ok() || m->at("k").Get<std::string>() != "ab") ++failures;
      }
    });
  }
  // The counter is final only once every reader has ended.
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

// A registration that comes late, while joins run, must not break them: each
// join sees either the old or the new function.
TEST(ConcatRegistryTest, LateRegistrationIsMemorySafe) {
  // Gives the reader a function before it starts. Without one, a join of 1 and 2 could meet two
  // non-zero values and fail, leaving no value to read.
  RegisterStreamChunkConcatFunc<Score>(
      [](const std::vector<Score>& items) -> Result<Score> { return items.front(); });
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      int v = ConcatItems<Score>({Score{1}, Score{2}})->value;
      if (v != 1 && v != 2) ++bad;
    }
    done = true;
  });
  // Every registration keeps a snapshot alive, so the count is capped.
  for (int i = 0; i < 1000 && !done.load(); ++i) {
    // Odd rounds return the first element, 1, and even rounds the last, 2, which are the two
    // results the reader accepts. The round number is captured by value because the function
    // outlives this loop in the kept snapshots.
    RegisterStreamChunkConcatFunc<Score>([i](const std::vector<Score>& items) -> Result<Score> {
      return i % 2 ? items.front() : items.back();
    });
  }
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ravo::internal
