/*
 * Drives the reviewing wrapper through both halves of a call: the first, which interrupts, and the
 * resumed one, in which the answer decides. The fixture wraps a recording tool, runs the first
 * call through a real tools node, and passes the saved state through the checkpoint encoding. It
 * then builds the context a resumed call would see. Each resume test compares the result or error
 * and also the list of arguments that reached the wrapped tool. The last tests check the text
 * forms of the records and the names they are registered under.
 */
#include "ravo/examples/adk/common/tool/review_edit_tool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/framework/internal/serialization/serializer.h"

namespace ravo::examples::tool {
namespace {

using ravo::tool::Option;

constexpr const char* kProposed = R"({"location":"Beijing"})";

// The tool under review: records the arguments of every call and answers
// "booked <arguments>", or fails with `fail` when set.
class BookingTool : public ravo::tool::InvokableTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override {
    // Info runs at the start of each wrapper call as well, so setting this error also makes the
    // wrapper's InvokableRun fail.
    if (infoErr) return infoErr;
    schema::ToolInfo info;
    info.Name = "BookTicket";
    info.Desc = "this tool can book ticket of the specific location";
    return info;
  }
  Result<std::string> InvokableRun(const Context&, const std::string& args,
                                   const std::vector<Option>&) override {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the failure check, so a call that fails still shows up in the list.
    calls.push_back(args);
    if (fail) return fail;
    return "booked " + args;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  // The tests set both errors directly and without the lock, between calls. The mutex guards only
  // the list of calls.
  Error infoErr;
  Error fail;
  std::mutex mu;
  std::vector<std::string> calls;
};

// The fixed ID "call_1" turns up again in the record's ToolCallID and in the address of the
// interrupt, and ResumedCallCtx has to repeat it.
schema::MessagePtr CallBookTicket(const std::string& args) {
  schema::ToolCall c;
  c.ID = "call_1";
  c.Type = "function";
  c.Function.Name = "BookTicket";
  c.Function.Arguments = args;
  auto m = std::make_shared<schema::Message>();
  m->Role = schema::Assistant;
  m->ToolCalls = {c};
  return m;
}

// Adds the first part of the address, "node:ToolNode". The first and the resumed call both go
// through here, which keeps their addresses equal.
Context NodeCtx(const Context& parent) {
  return compose::AppendAddressSegment(parent, core::AddressSegmentNode, "ToolNode");
}

// The saved interrupt of a first call, its states read back through the
// checkpoint encoding as a run would.
struct SavedInterrupt {
  // The key under which the answer is handed in on resume. It stays empty when the first call did
  // not interrupt as expected, so the tests check it before going on.
  std::string toolInterruptID;
  std::map<std::string, core::Address> id2Addr;
  std::map<std::string, core::InterruptState> id2State;
};

// Holds the wrapped tool, its wrapper and a tools node. GoogleTest builds a new fixture for each
// test, so recorded calls and set errors do not carry over.
class ReviewEditToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = compose::NewToolNode(Context::Background(), {.Tools = {reviewed}});
    ASSERT_TRUE(node.ok()) << node.error().message();
    node_ = *node;
  }

  // Runs the first call through the tools node and saves its interrupt.
  SavedInterrupt FirstCall(const std::string& args) {
    // The checks here are EXPECT with early returns, because ASSERT can only be used in functions
    // returning void. On failure the caller gets a record with an empty ID.
    SavedInterrupt saved;
    auto out = node_->Invoke(NodeCtx(Context::Background()), CallBookTicket(args));
    EXPECT_FALSE(out.ok());
    if (out.ok()) return saved;
    auto sig = core::FindSignal(out.error());
    EXPECT_NE(sig, nullptr) << out.error().message();
    // The signal found in the error belongs to the tools node. The tool's own interrupt is its
    // single child, as the message holds one tool call.
    if (sig == nullptr || sig->Subs.size() != 1) return saved;
    saved.toolInterruptID = sig->Subs[0]->ID;
    core::PersistenceMaps maps = core::SignalToPersistenceMaps(sig.get());
    serialization::InternalSerializer ser;
    // Only the state makes the round trip through the encoding; the addresses below are copied as
    // they are. A state type that the encoding could not restore would show up here.
    for (const auto& [id, st] : maps.id2State) {
      auto bytes = ser.Marshal(st.State);
      EXPECT_TRUE(bytes.ok()) << bytes.error().message();
      Any back;
      if (bytes.ok()) {
        // Unmarshal returns an Error, which tests as true when it is set, so EXPECT_FALSE means
        // success.
        EXPECT_FALSE(ser.Unmarshal(*bytes, &back));
      }
      saved.id2State[id].State = back;
    }
    saved.id2Addr = maps.id2Addr;
    return saved;
  }

  // The context of the resumed call at the tool's address, with `answer`
  // for the tool's interrupt when given.
  static Context ResumedCallCtx(const SavedInterrupt& saved, const std::optional<Any>& answer) {
    // State and answer go in while the context is still at the root. The two segments added
    // afterwards lead to "node:ToolNode;tool:BookTicket:call_1", the address the first call
    // interrupted at.
    Context ctx = core::PopulateInterruptState(Context::Background(), saved.id2Addr, saved.id2State);
    // Without an answer the state is present but nothing is resumed, which is the situation of a
    // call whose interrupt was not the one answered.
    if (answer) ctx = core::BatchResumeWithData(ctx, {{saved.toolInterruptID, *answer}});
    ctx = NodeCtx(ctx);
    return compose::AppendAddressSegment(ctx, core::AddressSegmentTool, "BookTicket", "call_1");
  }

  // Has to be declared before the wrapper, which is initialised from it: members are set up in the
  // order of declaration.
  std::shared_ptr<BookingTool> inner = std::make_shared<BookingTool>();
  std::shared_ptr<InvokableReviewEditTool> reviewed = std::make_shared<InvokableReviewEditTool>(inner);

 private:
  std::shared_ptr<compose::ToolsNode> node_;
};

TEST_F(ReviewEditToolTest, FirstCallInterruptsWithTheRecordAndKeepsTheArgumentsAsState) {
  auto out = reviewed->Info(Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Name, "BookTicket");
  EXPECT_EQ(out->Desc, "this tool can book ticket of the specific location");

  // Built here because the fixture's node is private and cannot be reached from a test body.
  auto node = compose::NewToolNode(Context::Background(), {.Tools = {reviewed}});
  ASSERT_TRUE(node.ok());
  auto res = (*node)->Invoke(NodeCtx(Context::Background()), CallBookTicket(kProposed));
  ASSERT_FALSE(res.ok());
  auto sig = core::FindSignal(res.error());
  ASSERT_NE(sig, nullptr) << res.error().message();
  ASSERT_EQ(sig->Subs.size(), 1u);
  const auto& call = *sig->Subs[0];
  // The tool raised the interrupt itself, so it is the root cause and the tools node above only
  // passes it on.
  EXPECT_TRUE(call.IsRootCause);
  EXPECT_EQ(call.Addr().String(), "node:ToolNode;tool:BookTicket:call_1");
  const auto* info = call.Info.As<ReviewEditInfoPtr>();
  ASSERT_NE(info, nullptr) << call.Info.String();
  EXPECT_EQ((*info)->ToolName, "BookTicket");
  EXPECT_EQ((*info)->ArgumentsInJSON, kProposed);
  EXPECT_EQ((*info)->ToolCallID, "call_1");
  // The result is left null for the reviewer to fill in. A record sent back with it still null is
  // refused as holding no review data.
  EXPECT_EQ((*info)->ReviewResult, nullptr);
  ASSERT_NE(call.State.As<std::string>(), nullptr);
  EXPECT_EQ(*call.State.As<std::string>(), kProposed);
  EXPECT_TRUE(inner->Calls().empty());
}

// The record is stored inside an Any, so the encoding must bring back its type as well as its
// fields. All the optional parts of the result are filled to show that each comes back.
TEST_F(ReviewEditToolTest, TheRecordSurvivesACheckpointAsAValueOfAnyType) {
  auto info = std::make_shared<ReviewEditInfo>();
  info->ToolName = "BookTicket";
  info->ArgumentsInJSON = kProposed;
  info->ToolCallID = "call_1";
  info->ReviewResult = std::make_shared<ReviewEditResult>();
  info->ReviewResult->EditedArgumentsInJSON = "{}";
  info->ReviewResult->Disapproved = true;
  info->ReviewResult->DisapproveReason = "";

  serialization::InternalSerializer ser;
  auto bytes = ser.Marshal(Any(info));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  Any back;
  ASSERT_FALSE(ser.Unmarshal(*bytes, &back));
  const auto* got = back.As<ReviewEditInfoPtr>();
  // An Any that came back empty has no type to ask for a name, so the message checks for that
  // before using it.
  ASSERT_NE(got, nullptr) << (back.type() ? back.type()->String() : "absent");
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ToolName, "BookTicket");
  EXPECT_EQ((*got)->ArgumentsInJSON, kProposed);
  EXPECT_EQ((*got)->ToolCallID, "call_1");
  ASSERT_NE((*got)->ReviewResult, nullptr);
  EXPECT_EQ((*got)->ReviewResult->EditedArgumentsInJSON, std::optional<std::string>("{}"));
  EXPECT_FALSE((*got)->ReviewResult->NoNeedToEdit);
  EXPECT_TRUE((*got)->ReviewResult->Disapproved);
  // An empty reason is still a reason: present, not absent.
  EXPECT_EQ((*got)->ReviewResult->DisapproveReason, std::optional<std::string>(""));
}

// One answer and its expected outcome. An empty wantErr selects the success branch, so a case that
// expects a failure must give its text; an empty wantInnerCalls says that the wrapped tool must
// not run.
struct ResumeCase {
  const char* name;
  ReviewEditResult result;
  bool withResult;      // false: the record comes back without a result
  std::string want;     // the result text, when no error is expected
  std::string wantErr;  // the error text, when one is expected
  std::vector<std::string> wantInnerCalls;
};

ReviewEditResult Edited(std::string args) {
  ReviewEditResult r;
  r.EditedArgumentsInJSON = std::move(args);
  return r;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReviewEditResume : public ReviewEditToolTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ReviewEditResume, TheAnswerDecidesWhetherAndHowTheToolRuns) {
  const ResumeCase& tc = GetParam();
  SavedInterrupt saved = FirstCall(kProposed);
  ASSERT_FALSE(saved.toolInterruptID.empty());

  auto answer = std::make_shared<ReviewEditInfo>();
  answer->ToolName = "BookTicket";
  answer->ArgumentsInJSON = kProposed;
  answer->ToolCallID = "call_1";
  // When withResult is false the pointer stays null, which is a different failure from a result
  // that sets no choice.
  if (tc.withResult) answer->ReviewResult = std::make_shared<ReviewEditResult>(tc.result);

  // The resumed call is handed other arguments than the first: the answer and
  // the stored arguments decide what the wrapped tool gets.
  auto out = reviewed->InvokableRun(ResumedCallCtx(saved, Any(answer)), R"({"location":"elsewhere"})");
  if (tc.wantErr.empty()) {
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, tc.want);
  } else {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), tc.wantErr);
    // A refused answer must be a plain error. An interrupt signal in it would put the same
    // question to the reviewer again.
    EXPECT_EQ(core::FindSignal(out.error()), nullptr);
  }
  EXPECT_EQ(inner->Calls(), tc.wantInnerCalls);
}

ReviewEditResult NoNeedToEdit() {
  ReviewEditResult r;
  r.NoNeedToEdit = true;
  return r;
}

// An absent reason gives the short text. An empty string still counts as a reason and would end
// the text with "reason: ".
ReviewEditResult Disapproved(std::optional<std::string> reason) {
  ReviewEditResult r;
  r.Disapproved = true;
  r.DisapproveReason = std::move(reason);
  return r;
}

// Merges two answers to form contradictory ones: a flag is set if either has it, and for the
// optional texts b wins where it has one. The cases use this to fix the order in which the wrapper
// tests the choices.
ReviewEditResult Both(ReviewEditResult a, const ReviewEditResult& b) {
  a.NoNeedToEdit = a.NoNeedToEdit || b.NoNeedToEdit;
  a.Disapproved = a.Disapproved || b.Disapproved;
  if (b.EditedArgumentsInJSON) a.EditedArgumentsInJSON = b.EditedArgumentsInJSON;
  if (b.DisapproveReason) a.DisapproveReason = b.DisapproveReason;
  return a;
}

// Differs from both the proposed arguments and those handed to the resumed call, so the recorded
// call shows which of the three was used.
const char* kEdited = R"({"location":"Shanghai","passenger_name":"Tovik"})";

// Edits reach the tool exactly as typed, even an empty one, which runs it with "" and gives
// "booked ". The spaces in the reason are kept too, hence the two after "reason:". When several
// choices are set, disapproval comes first, then no edit, then the edited text.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReviewEditResume,
    ::testing::Values(ResumeCase{"NoNeedToEditRunsTheStoredArguments",
                                 NoNeedToEdit(),
                                 true,
                                 std::string("booked ") + kProposed,
                                 "",
                                 {kProposed}},
                      ResumeCase{"EditedArgumentsRunAsTyped",
                                 Edited(kEdited),
                                 true,
                                 std::string("booked ") + kEdited,
                                 "",
                                 {kEdited}},
                      ResumeCase{"EmptyEditIsStillAnEdit", Edited(""), true, "booked ", "", {""}},
                      ResumeCase{"DisapprovedWithReason",
                                 Disapproved(" too  expensive "),
                                 true,
                                 "tool 'BookTicket' disapproved, reason:  too  expensive ",
                                 "",
                                 {}},
                      ResumeCase{"DisapprovedWithoutReason",
                                 Disapproved(std::nullopt),
                                 true,
                                 "tool 'BookTicket' disapproved",
                                 "",
                                 {}},
                      ResumeCase{"DisapprovalWinsOverEdits",
                                 Both(Disapproved(std::nullopt), Edited(kEdited)),
                                 true,
                                 "tool 'BookTicket' disapproved",
                                 "",
                                 {}},
                      ResumeCase{"NoNeedToEditWinsOverEdits",
                                 Both(NoNeedToEdit(), Edited(kEdited)),
                                 true,
                                 std::string("booked ") + kProposed,
                                 "",
                                 {kProposed}},
                      ResumeCase{"NoChoiceIsInvalid",
                                 ReviewEditResult{},
                                 true,
                                 "",
                                 "invalid review result for tool 'BookTicket'",
                                 {}},
                      ResumeCase{"NoResultIsNoData",
                                 ReviewEditResult{},
                                 false,
                                 "",
                                 "tool 'BookTicket' resumed with no review data",
                                 {}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

TEST_F(ReviewEditToolTest, AResumeWithoutUsableDataFails) {
  SavedInterrupt saved = FirstCall(kProposed);
  ASSERT_FALSE(saved.toolInterruptID.empty());
  // Neither answer holds a record to read: one is a null pointer of the right type, the other a
  // plain string, even though its words would mean approval at the console.
  const std::vector<std::pair<const char*, Any>> answers = {
      {"absent record", Any(ReviewEditInfoPtr())},
      {"another type", Any(std::string("no need to edit"))},
  };
  for (const auto& [what, answer] : answers) {
    // A new context is built for each answer from the same saved interrupt, so the first failure
    // cannot affect the second.
    auto out = reviewed->InvokableRun(ResumedCallCtx(saved, answer), kProposed);
    ASSERT_FALSE(out.ok()) << what;
    EXPECT_EQ(out.error().message(), "tool 'BookTicket' resumed with no review data") << what;
  }
  EXPECT_TRUE(inner->Calls().empty());
}

TEST_F(ReviewEditToolTest, AResumeAimedElsewhereInterruptsAgainWithTheStoredArguments) {
  SavedInterrupt saved = FirstCall(kProposed);
  ASSERT_FALSE(saved.toolInterruptID.empty());
  // The call is handed "{}", but the new interrupt must carry the arguments from the state. Taking
  // the new ones would ask the reviewer about something other than the first proposal.
  auto out = reviewed->InvokableRun(ResumedCallCtx(saved, std::nullopt), "{}");
  ASSERT_FALSE(out.ok());
  auto sig = core::FindSignal(out.error());
  ASSERT_NE(sig, nullptr) << out.error().message();
  // The wrapper is called directly and not through a node, so the signal found is the tool's own
  // and no step down to a child is needed.
  EXPECT_EQ(sig->Addr().String(), "node:ToolNode;tool:BookTicket:call_1");
  const auto* info = sig->Info.As<ReviewEditInfoPtr>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((*info)->ArgumentsInJSON, kProposed);
  EXPECT_EQ((*info)->ToolName, "BookTicket");
  ASSERT_NE(sig->State.As<std::string>(), nullptr);
  EXPECT_EQ(*sig->State.As<std::string>(), kProposed);
  EXPECT_TRUE(inner->Calls().empty());
}

TEST_F(ReviewEditToolTest, ErrorsOfTheWrappedToolPassUnchanged) {
  SavedInterrupt saved = FirstCall(kProposed);
  ASSERT_FALSE(saved.toolInterruptID.empty());
  auto answer = std::make_shared<ReviewEditInfo>();
  // The other fields of the record stay empty: from an answer the wrapper reads only the result,
  // and it takes the tool name and the arguments from elsewhere.
  answer->ReviewResult = std::make_shared<ReviewEditResult>(NoNeedToEdit());

  // Set after the first call, which does not run the wrapped tool in any case. The approval below
  // is what lets the call reach the failure.
  inner->fail = Error::New("booking service down");
  auto out = reviewed->InvokableRun(ResumedCallCtx(saved, Any(answer)), kProposed);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), inner->fail);

  // Comes after the check of the other error, because the wrapper asks for the tool's name first
  // and this failure would hide that one.
  inner->infoErr = Error::New("no description");
  auto info = reviewed->Info(Context::Background());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), inner->infoErr);
  // A failing description fails the call before any interrupt is raised.
  auto first = reviewed->InvokableRun(Context::Background(), kProposed);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), inner->infoErr);
}

TEST(ReviewRecords, TextForms) {
  ReviewEditInfo review{"BookTicket", R"({"a":1})", "call_1", nullptr};
  EXPECT_EQ(review.String(),
            "Tool 'BookTicket' is about to be called with the following arguments:\n`\n{\"a\":1}\n`\n\n"
            "Please review and either provide edited arguments in JSON format, reply with 'no need to edit', "
            "or reply with 'N' to disapprove the tool call.");
  ApprovalInfo approval{"BookTicket", "{}", "call_1", nullptr};
  EXPECT_EQ(
      approval.String(),
      "tool 'BookTicket' interrupted with arguments '{}', waiting for your approval, please answer with Y/N");
  // Questions are numbered from 1 and each ends with a line feed, so the text also ends with one.
  // With no questions only the heading line is left, as the last check shows.
  FollowUpInfo followUp{{"Where to?", "When?"}, ""};
  EXPECT_EQ(followUp.String(),
            "We need more information. Please answer the following questions:\n1. Where to?\n2. When?\n");
  EXPECT_EQ(FollowUpInfo{}.String(), "We need more information. Please answer the following questions:\n");
}

TEST(ReviewRecords, RegisteredUnderTheirDerivedNames) {
  // The wrapper's constructor makes the same call, so registration has to bear being repeated
  // within one process.
  RegisterReviewTypes();
  // Each name starts with "*", yet the type it leads to is the record itself and not the shared
  // pointer to it. The namespace and the type name are part of the name, so renaming either one
  // fails here.
  const std::vector<std::pair<std::string, const Type*>> want = {
      {"*ravo::examples::tool.ApprovalInfo", TypeOf<ApprovalInfo>()},
      {"*ravo::examples::tool.FollowUpInfo", TypeOf<FollowUpInfo>()},
      {"*ravo::examples::tool.FollowUpState", TypeOf<FollowUpState>()},
      {"*ravo::examples::tool.ReviewEditInfo", TypeOf<ReviewEditInfo>()},
  };
  for (const auto& [name, type] : want) EXPECT_EQ(serialization::TypeByName(name), type) << name;
}

}  // namespace
}  // namespace ravo::examples::tool
