/*
 * Checks what formatting returns and what a callback handler sees of it. WithObserver builds a
 * context whose handler writes into a Seen record owned by the test; the test runs Format with
 * that context and then reads the record. Failing stands among ordinary message templates to drive
 * the error path.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/prompt/callback_extra.h"
#include "ravo/framework/components/prompt/interface.h"

namespace ravo::prompt {
namespace {

// A template that always fails with its error.
class Failing : public schema::MessagesTemplate {
 public:
  explicit Failing(Error err) : err_(std::move(err)) {}
  Result<std::vector<schema::MessagePtr>> Format(const Context&, const std::map<std::string, Any>&,
                                                 schema::FormatType) const override {
    return err_;
  }

 private:
  Error err_;
};

// What the handler saw of one Format call.
struct Seen {
  // Kept in the order of arrival, so one comparison checks both the sequence and that nothing else
  // was reported.
  std::vector<std::string> moments;
  callbacks::RunInfo info;
  // These two stay null when the matching report does not arrive.
  std::shared_ptr<CallbackInput> in;
  std::shared_ptr<CallbackOutput> out;
  Error err;
};

// The handler keeps the raw pointer, so the record must outlive each use of the returned context.
// With a null info, the run information is left for Format to fill in.
Context WithObserver(Seen* seen, callbacks::RunInfoPtr info = nullptr) {
  auto h = callbacks::NewHandlerBuilder()
               .OnStartFn([seen](const Context& ctx, const callbacks::RunInfoPtr& info,
                                 const callbacks::CallbackInput& in) {
                 seen->moments.push_back("start");
                 // Copied by value, so the tests can still read it after the run has ended.
                 if (info) seen->info = *info;
                 seen->in = ConvCallbackInput(in);
                 return ctx;
               })
               .OnEndFn([seen](const Context& ctx, const callbacks::RunInfoPtr&,
                               const callbacks::CallbackOutput& out) {
                 seen->moments.push_back("end");
                 seen->out = ConvCallbackOutput(out);
                 return ctx;
               })
               .OnErrorFn([seen](const Context& ctx, const callbacks::RunInfoPtr&, const Error& err) {
                 seen->moments.push_back("error");
                 seen->err = err;
                 return ctx;
               })
               .Build();
  return callbacks::InitCallbacks(Context(), std::move(info), {h});
}

TEST(DefaultChatTemplateTest, FormatsEachTemplateWithBracesAndReportsItsRun) {
  auto tpl = FromMessages(schema::FString, schema::SystemMessage("You are a {role}. Reply in {lang}."),
                          schema::UserMessage("{question}"));
  const std::map<std::string, Any> vars = {
      {"role", Any(std::string("travel agent"))},
      {"lang", Any(std::string("English"))},
      {"question", Any(std::string("Book a ticket"))},
  };

  // Without handlers.
  auto plain = tpl->Format(Context(), vars);
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0]->Role, schema::System);
  EXPECT_EQ((*plain)[0]->Content, "You are a travel agent. Reply in English.");
  EXPECT_EQ((*plain)[1]->Content, "Book a ticket");

  Seen seen;
  auto got = tpl->Format(WithObserver(&seen), vars);
  ASSERT_TRUE(got.ok());
  // One pair for the whole run, although two templates were formatted.
  EXPECT_EQ(seen.moments, (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(seen.info.Type, "Default");
  EXPECT_EQ(seen.info.Component, components::ComponentOfChatTemplate);
  ASSERT_NE(seen.in, nullptr);
  EXPECT_EQ(seen.in->Variables.size(), 3u);
  EXPECT_EQ(seen.in->Templates, tpl->templates());
  ASSERT_NE(seen.out, nullptr);
  EXPECT_EQ(seen.out->Result, *got);
  EXPECT_EQ(seen.out->Templates, tpl->templates());

  // Run information a caller set is kept.
  Seen named;
  // The name and type both differ from the defaults, so overwriting either would show.
  auto caller_info = std::make_shared<callbacks::RunInfo>(
      callbacks::RunInfo{"instruction", "Mine", components::ComponentOfChatTemplate});
  ASSERT_TRUE(tpl->Format(WithObserver(&named, caller_info), vars).ok());
  EXPECT_EQ(named.info.Name, "instruction");
  EXPECT_EQ(named.info.Type, "Mine");
}

TEST(DefaultChatTemplateTest, TheFirstFailingTemplateEndsTheRunWithItsError) {
  const Error boom = Error::New("boom");
  // The first template succeeds, so a message has already been collected when the second one
  // fails; the caller must get the error and not that message.
  auto tpl = FromMessages(schema::FString, schema::SystemMessage("fine"), std::make_shared<Failing>(boom),
                          schema::UserMessage("never reached"));
  Seen seen;
  // No variables are needed, as none of the texts has a placeholder.
  auto got = tpl->Format(WithObserver(&seen), {});
  ASSERT_FALSE(got.ok());
  // Format hands the error on without wrapping it, so the caller and the handler see the one the
  // template returned.
  EXPECT_EQ(got.error(), boom);
  EXPECT_EQ(seen.moments, (std::vector<std::string>{"start", "error"}));
  EXPECT_EQ(seen.err, boom);
  EXPECT_EQ(seen.out, nullptr);
}

}  // namespace
}  // namespace ravo::prompt
