/*
 * Checks how environment variables choose and configure a chat client, mostly without building
 * one. Lookups over in-memory maps stand in for the process environment, so the tests neither read
 * nor change real variables. A table of cases runs through SettingsFromEnvironment, and further
 * tests cover the time-out, unset variables, the clients built from the settings and the exit when
 * building fails.
 */
#include "ravo/examples/adk/common/model/model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ravo/ext/components/model/openai/env.h"
#include "ravo/framework/components/component.h"

namespace ravo::examples::model {
namespace {

// The returned lookup owns its map, so it may outlive the caller's argument. A missing name gives
// an empty string, as ProcessEnv does for an unset variable.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Holds distinct values for both clients at once, so a setting taken from the wrong client's
// variables shows up as a wrong value.
const std::map<std::string, std::string> kBoth = {
    {"OPENAI_API_KEY", "ok-key"}, {"OPENAI_MODEL", "ok-model"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"},
    {"ZEL_API_KEY", "zel-key"},   {"ZEL_MODEL", "zel-model"},   {"ZEL_BASE_URL", "http://127.0.0.1:9/api/v3"},
};

// Works on a copy of kBoth; an entry in `extra` replaces one of the same name or is added.
std::map<std::string, std::string> With(std::map<std::string, std::string> extra) {
  auto all = kBoth;
  for (auto& [k, v] : extra) all[k] = v;
  return all;
}

struct ChoiceCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool zel;
  bool azure;  // for the OpenAI-compatible client
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST(ChatModelSettings, CallTimeoutFromTheEnvironment) {
  // The inner lambda keeps only the pointer, which is enough here because the values are string
  // literals and the lookup is used at once. Every variable but the time-out reads as empty, so
  // the OpenAI-compatible client is chosen.
  auto with = [](const char* value) {
    return SettingsFromEnvironment([value](const char* name) {
      return std::string(name) == "TICKET_BOOKER_TIMEOUT" ? std::string(value) : std::string();
    });
  };
  ChatModelSettings s = with("2.5");
  EXPECT_EQ(s.Problem, "");
  // 2.5 * 1000 is 2500 ms. This is the chosen client, whose configuration is replaced after the
  // time-out is first stored, so the check also covers the second assignment.
  EXPECT_EQ(s.OpenAI.Timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(s.Zel.Timeout, std::chrono::milliseconds(2500));
  // Zero parses as a number but fails the `seconds <= 0` test; %q puts the quotes around it in the
  // message.
  EXPECT_EQ(with("0").Problem, "TICKET_BOOKER_TIMEOUT must be a positive number of seconds, not \"0\"");
}

TEST_P(ChoiceTest, TakesOnlyTheChosenClientsVariables) {
  const ChoiceCase& tc = GetParam();
  ChatModelSettings s = SettingsFromEnvironment(FakeEnv(tc.env));
  // An assertion rather than an expectation: with the wrong client chosen, the checks below would
  // only add misleading failures.
  ASSERT_EQ(s.UseZel, tc.zel);
  if (tc.zel) {
    EXPECT_EQ(s.Zel.APIKey, "zel-key");
    EXPECT_EQ(s.Zel.Model, "zel-model");
    EXPECT_EQ(s.Zel.BaseURL, "http://127.0.0.1:9/api/v3");
    ASSERT_NE(s.Zel.Thinking, nullptr);
    EXPECT_EQ(s.Zel.Thinking->Type, "disabled");
    // Nothing else departs from the client's defaults but the call time-out.
    EXPECT_EQ(s.Zel.Timeout, std::chrono::milliseconds(kDefaultCallTimeout));
    EXPECT_FALSE(s.Zel.RetryTimes.has_value());
    EXPECT_EQ(s.Zel.Cache, nullptr);
    // kBoth does set OPENAI_API_KEY, so an empty key here proves that the other client's variables
    // were not copied.
    EXPECT_TRUE(s.OpenAI.APIKey.empty());
  } else {
    EXPECT_EQ(s.OpenAI.APIKey, "ok-key");
    EXPECT_EQ(s.OpenAI.Model, "ok-model");
    EXPECT_EQ(s.OpenAI.BaseURL, "http://127.0.0.1:9/v1");
    EXPECT_EQ(s.OpenAI.ByAzure, tc.azure);
    EXPECT_EQ(s.OpenAI.Timeout, std::chrono::milliseconds(kDefaultCallTimeout));
    EXPECT_TRUE(s.OpenAI.APIVersion.empty());
    EXPECT_TRUE(s.Zel.APIKey.empty());
    EXPECT_EQ(s.Zel.Thinking, nullptr);
  }
}

// The last argument names each test after its case, so case names must be unique and made of
// letters and digits, without blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Environment, ChoiceTest,
    ::testing::Values(ChoiceCase{"Unset", kBoth, false, false},
                      ChoiceCase{"Lower", With({{"MODEL_TYPE", "zel"}}), true, false},
                      ChoiceCase{"Capitals", With({{"MODEL_TYPE", "ZEL"}}), true, false},
                      ChoiceCase{"Mixed", With({{"MODEL_TYPE", "Zel"}}), true, false},
                      ChoiceCase{"TrailingBlank", With({{"MODEL_TYPE", "zel "}}), false, false},
                      ChoiceCase{"OtherName", With({{"MODEL_TYPE", "openai"}}), false, false},
                      ChoiceCase{"Azure", With({{"OPENAI_BY_AZURE", "true"}}), false, true},
                      ChoiceCase{"AzureInCapitals", With({{"OPENAI_BY_AZURE", "TRUE"}}), false, false},
                      ChoiceCase{"AzureOne", With({{"OPENAI_BY_AZURE", "1"}}), false, false},
                      // The Azure flag belongs to the other client.
                      ChoiceCase{"ZelIgnoresAzure", With({{"MODEL_TYPE", "zel"}, {"OPENAI_BY_AZURE", "true"}}),
                                 true, false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// Starts from an empty environment, unlike the table, whose cases all build on kBoth.
TEST(ChoiceTest, UnsetVariablesArePassedOnEmptyButTheModelHasADefault) {
  ChatModelSettings s = SettingsFromEnvironment(FakeEnv({}));
  EXPECT_FALSE(s.UseZel);
  EXPECT_TRUE(s.OpenAI.APIKey.empty());
  EXPECT_EQ(s.OpenAI.Model, openai::kDefaultModel);
  EXPECT_TRUE(s.OpenAI.BaseURL.empty());
  s = SettingsFromEnvironment(FakeEnv({{"MODEL_TYPE", "zel"}}));
  EXPECT_TRUE(s.UseZel);
  EXPECT_TRUE(s.Zel.APIKey.empty());
  EXPECT_TRUE(s.Zel.BaseURL.empty());
}

std::string TypeOfModel(const std::shared_ptr<ravo::model::ToolCallingChatModel>& cm) {
  // The model interface is cast across to Typer at run time; a null model or one that does not
  // implement Typer gives an empty string, which fails the comparisons below.
  auto* typer = dynamic_cast<const components::Typer*>(cm.get());
  return typer == nullptr ? "" : typer->GetType();
}

TEST(NewChatModelTest, BuildsTheChosenClient) {
  auto openaiModel = NewChatModel(SettingsFromEnvironment(FakeEnv(kBoth)));
  ASSERT_NE(openaiModel, nullptr);
  EXPECT_EQ(TypeOfModel(openaiModel), "OpenAI");
  auto zelModel = NewChatModel(SettingsFromEnvironment(FakeEnv(With({{"MODEL_TYPE", "ZEL"}}))));
  ASSERT_NE(zelModel, nullptr);
  EXPECT_EQ(TypeOfModel(zelModel), "Zel");
}

TEST(NewChatModelDeathTest, AClientThatCannotBeBuiltEndsTheProcessThroughTheProcessLogger) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters if other threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The Azure flavour needs a base URL.
  ChatModelSettings s = SettingsFromEnvironment(FakeEnv({{"OPENAI_BY_AZURE", "true"}}));
  // Problem is empty here, so the exit comes from the failed client and not from the time-out
  // check. The pattern is anchored at both ends: standard error must hold the timestamped line and
  // nothing before it.
  EXPECT_EXIT(NewChatModel(s), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} openai.NewChatModel failed: .+\n$");
}

}  // namespace
}  // namespace ravo::examples::model
