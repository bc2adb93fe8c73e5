/*
 * Builds tools from plain lambdas with InferTool and NewTool, runs them on argument texts, and
 * compares results, error messages and parameter schemas with exact expected values. The path
 * under test is the same throughout: argument text is decoded into a record, the lambda runs, and
 * its result is encoded back to text, with each step replaceable by an option. The RAVO_DESCRIBE
 * tags supply the JSON names that both the decoder and the schemas use. Failures in construction
 * are checked apart from failures in a run, because they surface in different calls.
 */
#include "ravo/framework/components/tool/utils/invokable_func.h"

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravo/framework/components/component.h"
#include "ravo/platform/json.h"

namespace ravo::tool::utils {
namespace {

struct BookArgs {
  std::string Location;
  std::string PassengerName;
  std::string PassengerPhoneNumber;
};
// None of the three tags has omitempty, so all three names appear under "required" in
// kBookArgsSchema, in the order given here.
RAVO_DESCRIBE(BookArgs, RAVO_FIELD(Location, R"(json:"location")"),
              RAVO_FIELD(PassengerName, R"(json:"passenger_name")"),
              RAVO_FIELD(PassengerPhoneNumber, R"(json:"passenger_phone_number")"))

struct Booking {
  std::string Status;
  int Seats = 0;
  std::vector<std::string> Notes;
};
// With omitempty an empty Notes disappears from the output, while Seats is written even when it is
// 0. The expected texts below depend on both.
RAVO_DESCRIBE(Booking, RAVO_FIELD(Status, R"(json:"status")"), RAVO_FIELD(Seats, R"(json:"seats")"),
              RAVO_FIELD(Notes, R"(json:"notes,omitempty")"))

constexpr const char* kBookArgsSchema =
    R"({"properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
    R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
    R"("required":["location","passenger_name","passenger_phone_number"],"type":"object"})";

// Shared by all tests and, in the concurrency test, read by several threads at once; it is const
// and none of the tests replaces it.
const Context kCtx = Context::Background();

// A booking tool that records the arguments it was called with.
std::shared_ptr<InvokableTool> BookingTool(std::shared_ptr<BookArgs> seen) {
  // The lambda holds its own shared_ptr to the record, so the tool may outlive the caller's
  // pointer.
  auto tool = InferTool<BookArgs, std::string>("book_ticket", "books a ticket",
                                               [seen](const Context&, BookArgs in) -> Result<std::string> {
                                                 *seen = in;
                                                 return "booked " + in.Location + " for " + in.PassengerName;
                                               });
  // The ASSERT_ macros return without a value and cannot be used in a function that returns a
  // pointer. A failure is therefore recorded here and null is returned, which callers must test
  // before they use the tool.
  EXPECT_TRUE(tool.ok()) << tool.error().message();
  return tool.ok() ? *tool : nullptr;
}

TEST(InferToolTest, BookingToolDescribesAndRuns) {
  auto seen = std::make_shared<BookArgs>();
  auto tool = BookingTool(seen);
  ASSERT_NE(tool, nullptr);

  auto info = tool->Info(kCtx);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "book_ticket");
  EXPECT_EQ(info->Desc, "books a ticket");
  ASSERT_NE(info->ParamsOneOf, nullptr);
  auto js = info->ToJSONSchema();
  ASSERT_TRUE(js.ok());
  ASSERT_NE(*js, nullptr);
  auto text = jsonschema::Marshal(**js);
  ASSERT_TRUE(text.ok());
  // The comparison is on the whole text, so the order of keys in the written schema matters as
  // well as their values.
  EXPECT_EQ(*text, kBookArgsSchema);

  // A text result comes back unchanged (not as a JSON string).
  auto out =
      tool->InvokableRun(kCtx, R"({"location":"Paris","passenger_name":"Ann","passenger_phone_number":"1"})");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "booked Paris for Ann");
  EXPECT_EQ(seen->PassengerPhoneNumber, "1");

  // Missing fields stay empty; "required" is not enforced here.
  out = tool->InvokableRun(kCtx, R"({"location":"Rome"})");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "booked Rome for ");
  // The first run left "Ann" and "1" in the record. Empty strings now show that the second run
  // decoded into a new record and kept nothing from the first.
  EXPECT_EQ(seen->PassengerName, "");
  EXPECT_EQ(seen->PassengerPhoneNumber, "");
}

TEST(InferToolTest, InvalidJSONArgumentsNameTheTool) {
  auto tool = BookingTool(std::make_shared<BookArgs>());
  ASSERT_NE(tool, nullptr);
  // Three ways to fail: text that is not JSON, no text at all, and valid JSON whose location is a
  // number where the record holds a string.
  for (const char* bad : {"{not json", "", R"({"location":1})"}) {
    BookArgs scratch;
    // The expected cause comes from running the decoder directly on the same text, so the test
    // does not fix the decoder's own wording.
    Error cause = UnmarshalJSON(bad, &scratch);
    ASSERT_TRUE(cause) << bad;
    auto out = tool->InvokableRun(kCtx, bad);
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(
        out.error().message(),
        "[LocalFunc] failed to unmarshal arguments in json, toolName=book_ticket, err=" + cause.message());
    // The decoder's error must also be reachable as the cause, not merely quoted in the message.
    ASSERT_TRUE(out.error().cause());
    EXPECT_EQ(out.error().cause().message(), cause.message());
  }
}

TEST(InferToolTest, RecordResultsAreJSONAndErrorsAreWrapped) {
  // The lambda captures a copy of this error, and Is must still recognise it after the tool has
  // wrapped it.
  const Error boom = Error::New("no seats");
  auto tool =
      InferTool<BookArgs, Booking>("book", "", [boom](const Context&, BookArgs in) -> Result<Booking> {
        // Running with "{}" leaves Location empty, which is how the second run below reaches the
        // error.
        if (in.Location.empty()) return boom;
        return Booking{"ok", 2, {}};
      });
  ASSERT_TRUE(tool.ok());
  auto out = (*tool)->InvokableRun(kCtx, R"({"location":"Oslo"})");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The empty Notes list is dropped by omitempty, so only two keys remain.
  EXPECT_EQ(*out, R"({"status":"ok","seats":2})");

  out = (*tool)->InvokableRun(kCtx, "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "[LocalFunc] failed to invoke tool, toolName=book, err=no seats");
  EXPECT_TRUE(Is(out.error(), boom));

  // A result the JSON writer cannot write.
  auto opaque = InferTool<BookArgs, std::complex<double>>(
      "calc", "",
      [](const Context&, BookArgs) -> Result<std::complex<double>> { return std::complex<double>(1, 2); });
  // Construction succeeds because only the argument type needs a schema. The complex result type
  // causes trouble first when a run tries to encode it.
  ASSERT_TRUE(opaque.ok());
  out = (*opaque)->InvokableRun(kCtx, "{}");
  ASSERT_FALSE(out.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after "json: " is left open.
  EXPECT_EQ(out.error().message().rfind(
                "[LocalFunc] failed to marshal output in json, toolName=calc, err=json: ", 0),
            0u)
      << out.error().message();
}

TEST(InferToolTest, ConstructionOptions) {
  const Error umErr = Error::New("bad args");
  const Error mErr = Error::New("bad output");
  // Type mismatch messages contain the type's printed name, so it is computed instead of being
  // written out by hand.
  const std::string argType = TypeOf<BookArgs>()->String();
  struct Case {
    const char* name;
    std::vector<ToolOption> opts;
    const char* args;
    std::string want;  // result text, or "error: " + message
  };
  // Every case runs the same function, which returns "to " followed by Location. With "{}" and no
  // failing option the result would be "to ", so any other text comes from the options.
  const Case cases[] = {
      {"unmarshal option replaces JSON",
       {WithUnmarshalArguments([](const Context&, const std::string& a) -> Result<Any> {
         // The raw argument text becomes Location, so "not json at all" gives "to not json at all"
         // and shows that no JSON decoding took place.
         return BookArgs{a, "x", ""};
       })},
       "not json at all",
       "to not json at all"},
      {"unmarshal error",
       {WithUnmarshalArguments([umErr](const Context&, const std::string&) -> Result<Any> { return umErr; })},
       "{}",
       "error: [LocalFunc] failed to unmarshal arguments, toolName=trip, err=bad args"},
      {"unmarshal gives another type",
       {WithUnmarshalArguments(
           [](const Context&, const std::string&) -> Result<Any> { return std::string("x"); })},
       "{}",
       "error: [LocalFunc] invalid type, toolName=trip, expected=" + argType + ", given=string"},
      {"unmarshal gives nothing",
       {WithUnmarshalArguments([](const Context&, const std::string&) -> Result<Any> { return Any(); })},
       "{}",
       "error: [LocalFunc] invalid type, toolName=trip, expected=" + argType + ", given=<nil>"},
      {"marshal option replaces the text rule",
       {WithMarshalOutput([](const Context&, const Any& out) -> Result<std::string> {
         // The option receives the function's typed result, here the string "to Bern", and its
         // brackets show that it replaced the rule of returning text unchanged.
         return "[" + out.Get<std::string>() + "]";
       })},
       R"({"location":"Bern"})",
       "[to Bern]"},
      {"marshal error",
       {WithMarshalOutput([mErr](const Context&, const Any&) -> Result<std::string> { return mErr; })},
       "{}",
       "error: [LocalFunc] failed to marshal output, toolName=trip, err=bad output"},
      {"last option of a kind wins",
       {WithMarshalOutput([mErr](const Context&, const Any&) -> Result<std::string> { return mErr; }),
        WithMarshalOutput(
            [](const Context&, const Any&) -> Result<std::string> { return std::string("second"); })},
       "{}",
       "second"},
  };
  for (const auto& c : cases) {
    auto fn = [](const Context&, BookArgs in) -> Result<std::string> { return "to " + in.Location; };
    // NewTool hands back the tool directly, not a Result, so there is no construction error to
    // check. The tool description is passed in with a null parameter schema.
    std::shared_ptr<InvokableTool> tool =
        NewTool<BookArgs, std::string>(schema::ToolInfo{"trip", "", {}, nullptr}, fn, c.opts);
    auto out = tool->InvokableRun(kCtx, c.args);
    EXPECT_EQ(out.ok() ? *out : "error: " + out.error().message(), c.want) << c.name;
    // Only messages with "err=" wrap an error returned by an option. The type mismatch cases start
    // in the tool itself and have no such error to look for.
    if (!out.ok() && c.want.find("err=") != std::string::npos) {
      EXPECT_TRUE(Is(out.error(), umErr) || Is(out.error(), mErr)) << c.name;
    }
  }
}

// Settings passed with a single call. They never pass through JSON, so the type needs no
// RAVO_DESCRIBE.
struct Verbosity {
  int Level = 0;
};

TEST(InferToolTest, OptionableFunctionsGetTheCallOptions) {
  auto tool = InferTool<std::map<std::string, Any>, Booking>(
      "echo", "",
      [](const Context&, std::map<std::string, Any> in, const std::vector<Option>& opts) -> Result<Booking> {
        // Starts from a default Verbosity and applies the options of this call. The option below
        // sets Level to 3, which comes back as "seats":3.
        Verbosity v = GetImplSpecificOptions(Verbosity{}, opts);
        return Booking{in["status"].Get<std::string>(), v.Level, {}};
      });
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  auto out = (*tool)->InvokableRun(kCtx, R"({"status":"loud"})",
                                   {WrapImplSpecificOptFn<Verbosity>([](Verbosity* v) { v->Level = 3; })});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, R"({"status":"loud","seats":3})");

  auto info = (*tool)->Info(kCtx);
  ASSERT_TRUE(info.ok());
  auto text = jsonschema::Marshal(*info->ParamsOneOf->JSONSchema());
  ASSERT_TRUE(text.ok());
  // A map from string to any value puts no limit on its properties, so the schema has neither
  // "properties" nor "additionalProperties".
  EXPECT_EQ(*text, R"({"type":"object"})");
}

TEST(InferToolTest, ReferenceArgumentsGetAFreshRecordPerRun) {
  // Keeping every pointer holds the first record alive, so the second cannot be given the same
  // address and the later inequality check means something.
  std::vector<std::shared_ptr<BookArgs>> got;
  auto tool = InferTool<std::shared_ptr<BookArgs>, std::string>(
      "ref", "", [&got](const Context&, std::shared_ptr<BookArgs> in) -> Result<std::string> {
        got.push_back(in);
        return in ? in->Location : "<nil>";
      });
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  auto out = (*tool)->InvokableRun(kCtx, R"({"location":"Lima"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Lima");
  // The schema of a reference is that of its target.
  auto text = jsonschema::Marshal(*(*tool)->Info(kCtx)->ParamsOneOf->JSONSchema());
  EXPECT_EQ(text.value_or(""), kBookArgsSchema);

  // An unmarshal option's value must be the reference type itself.
  auto custom = InferTool<std::shared_ptr<BookArgs>, std::string>(
      "ref", "",
      [](const Context&, std::shared_ptr<BookArgs> in) -> Result<std::string> { return in->Location; },
      WithUnmarshalArguments([](const Context&, const std::string& a) -> Result<Any> {
        // The returned value is a shared_ptr<BookArgs>, matching the function's parameter exactly.
        // "Quito" is not JSON, so the result can only come from this option.
        return std::make_shared<BookArgs>(BookArgs{a, "", ""});
      }));
  ASSERT_TRUE(custom.ok());
  out = (*custom)->InvokableRun(kCtx, "Quito");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "Quito");

  out = (*tool)->InvokableRun(kCtx, "{}");
  ASSERT_TRUE(out.ok());
  // Two, not three: the run of the custom tool does not touch this list.
  ASSERT_EQ(got.size(), 2u);
  // An empty JSON object still yields a record with empty fields, not a null pointer.
  ASSERT_NE(got[1], nullptr);
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(got[0]->Location, "Lima");
}

TEST(InferToolTest, GetTypeIsCamelCase) {
  // Underscores separate words and vanish, even when leading or doubled. Each word then gets a
  // capital first letter and lower case for the rest, so "__get__URL_" becomes "GetUrl" and the
  // single word "BookTicket" becomes "Bookticket".
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"book_ticket", "BookTicket"},
      {"BookTicket", "Bookticket"},
      {"", ""},
      {"__get__URL_", "GetUrl"},
      {"a", "A"},
      {"v2_api", "V2Api"},
  };
  for (const auto& c : cases) {
    auto tool =
        NewTool<BookArgs, std::string>(schema::ToolInfo{c.name, "", {}, nullptr},
                                       [](const Context&, BookArgs) -> Result<std::string> { return ""; });
    auto [type, found] = components::GetType(tool);
    // The type counts as found even for the empty name, where the type itself is empty.
    EXPECT_TRUE(found);
    EXPECT_EQ(type, c.want) << c.name;
    EXPECT_FALSE(components::IsCallbacksEnabled(tool));
  }
}

// Contains itself through a list, so describing it inline would never end.
struct Recursive {
  std::vector<Recursive> Children;
};
RAVO_DESCRIBE(Recursive, RAVO_FIELD(Children))

struct HasComplex {
  std::complex<double> Z;
};
// complex<double> has no counterpart among the schema types, which makes this record the
// unsupported case on both schema paths.
RAVO_DESCRIBE(HasComplex, RAVO_FIELD(Z, R"(json:"z")"))

TEST(InferToolTest, ConstructionFailures) {
  // The parameter is auto so that one lambda fits the different argument types below. It is never
  // run, since every construction here must fail.
  auto fn = [](const Context&, auto) -> Result<std::string> { return ""; };
  auto unsupported = InferTool<HasComplex, std::string>("t", "", fn);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().message(), "unsupported type complex128");

  auto recursive = InferTool<Recursive, std::string>("t", "", fn);
  ASSERT_FALSE(recursive.ok());
  EXPECT_EQ(recursive.error().message(),
            "recursive type " + TypeOf<Recursive>()->String() + " cannot be described without references");

  // Both callbacks do nothing, so the error comes from setting the two options together and not
  // from what they return.
  auto both = InferTool<BookArgs, std::string>(
      "t", "", fn,
      WithSchemaCustomizer([](const std::string&, const Type*, const std::string&,
                              openapi::Schema*) -> Error { return nullptr; }),
      WithSchemaModifier([](const std::string&, const Type*, const std::string&, jsonschema::Schema*) {}));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(),
            "'SchemaCustomizerFn' and 'SchemaModifierFn' cannot be set at the same time");

  const Error boom = Error::New("customizer refused");
  auto refused = InferTool<BookArgs, std::string>(
      "t", "", fn,
      WithSchemaCustomizer(
          [boom](const std::string&, const Type*, const std::string&, openapi::Schema*) { return boom; }));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "new SchemaRef from T failed: customizer refused");
  EXPECT_TRUE(Is(refused.error(), boom));

  // A customizer that merely reports success is enough to choose the OpenAPI path. The unsupported
  // type is then the same as above, but its message carries the "new SchemaRef" prefix.
  auto unsupportedOpenAPI = InferTool<HasComplex, std::string>(
      "t", "", fn,
      WithSchemaCustomizer(
          [](const std::string&, const Type*, const std::string&, openapi::Schema*) { return Error(); }));
  ASSERT_FALSE(unsupportedOpenAPI.ok());
  EXPECT_EQ(unsupportedOpenAPI.error().message(), "new SchemaRef from T failed: unsupported type complex128");
}

TEST(InferToolTest, SchemaOptionsShapeTheParameters) {
  auto fn = [](const Context&, BookArgs) -> Result<std::string> { return ""; };
  // The customizer path gives OpenAPI parameters.
  auto api = InferTool<BookArgs, std::string>(
      "t", "", fn,
      WithSchemaCustomizer(
          [](const std::string& name, const Type*, const std::string&, openapi::Schema* s) -> Error {
            if (name == "location") s->Description = "city";
            return nullptr;
          }));
  ASSERT_TRUE(api.ok()) << api.error().message();
  auto info = (*api)->Info(kCtx);
  ASSERT_TRUE(info.ok());
  ASSERT_NE(info->ParamsOneOf->OpenAPIV3(), nullptr);
  // The two schema forms exclude each other: with a customizer only the OpenAPI one is filled.
  EXPECT_EQ(info->ParamsOneOf->JSONSchema(), nullptr);
  EXPECT_EQ(info->ParamsOneOf->OpenAPIV3()->Properties.at("location")->Description, "city");
  EXPECT_EQ(info->ParamsOneOf->OpenAPIV3()->Required,
            (std::vector<std::string>{"location", "passenger_name", "passenger_phone_number"}));

  // The modifier path; a "$schema" a modifier sets is cleared again.
  auto modified = InferTool<BookArgs, std::string>(
      "t", "", fn,
      WithSchemaModifier([](const std::string& name, const Type*, const std::string&, jsonschema::Schema* s) {
        // An empty name marks the call for the root schema; calls for fields carry the property
        // name.
        if (name.empty()) s->Version = "https://json-schema.org/draft/2020-12/schema";
        // The modifier runs twice under the name "location": first with the property's own schema,
        // then with the enclosing object's. The type test keeps the description off the object.
        if (name == "location" && s->Type == "string") s->Description = "city";
      }));
  ASSERT_TRUE(modified.ok());
  auto text = jsonschema::Marshal(*(*modified)->Info(kCtx)->ParamsOneOf->JSONSchema());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"properties":{"location":{"description":"city","type":"string"},)"
      R"("passenger_name":{"type":"string"},"passenger_phone_number":{"type":"string"}},)"
      R"("additionalProperties":false,"required":["location","passenger_name","passenger_phone_number"],)"
      R"("type":"object"})");
}

TEST(InferToolTest, ConcurrentRunsAreIndependent) {
  auto tool = InferTool<BookArgs, Booking>("book", "", [](const Context&, BookArgs in) -> Result<Booking> {
    return Booking{in.Location, static_cast<int>(in.PassengerName.size()), {in.PassengerPhoneNumber}};
  });
  ASSERT_TRUE(tool.ok());
  // Threads only count mismatches, which leaves a single check to make after they have all
  // finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The tool
    // and the counter are captured by reference, which the join below makes valid.
    threads.emplace_back([&, t] {
      // Each thread has its own expected result: thread 3 sends location "L3" and the name "xxx"
      // and must get status "L3" and seats 3. A mix-up between runs would change one of them.
      const std::string name(static_cast<size_t>(t), 'x');
      const std::string args = R"({"location":"L)" + std::to_string(t) + R"(","passenger_name":")" + name +
                               R"(","passenger_phone_number":"p"})";
      const std::string want =
          R"({"status":"L)" + std::to_string(t) + R"(","seats":)" + std::to_string(t) + R"(,"notes":["p"]})";
      for (int i = 0; i < 50; ++i) {
        auto out = (*tool)->InvokableRun(kCtx, args);
        if (!out.ok() || *out != want) ++wrong;
      }
    });
  }
  // Joining must come before the counter is read and before the tool and counter go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ravo::tool::utils
