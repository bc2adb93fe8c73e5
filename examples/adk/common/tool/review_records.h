// Records that travel between a reviewing tool wrapper and the console.
//
// `ReviewEditInfo` is what the review-and-edit wrapper (review_edit_tool.h)
// shows when it stops a tool call: the tool, the proposed arguments and the
// call's ID. The console answers by filling `ReviewResult` in the very record
// it was shown and sending it back as resume data. `ApprovalInfo` and
// `FollowUpInfo` serve other review styles (yes/no approval, follow-up
// questions) and are kept printable and registered alongside.
//
// The records may sit inside a checkpoint as values of any type, so they are
// registered with the checkpoint type registry (`RegisterReviewTypes`) under
// their derived names, by reference.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/platform/types.h"

namespace ravo::examples::tool {

// The reviewer's answer. The wrapper reads the choices in the order
// Disapproved, NoNeedToEdit, EditedArgumentsInJSON.
struct ReviewEditResult {
  std::optional<std::string> EditedArgumentsInJSON;  // replacement arguments
  bool NoNeedToEdit = false;
  bool Disapproved = false;
  std::optional<std::string> DisapproveReason;
};
RAVO_DESCRIBE(ReviewEditResult, RAVO_FIELD(EditedArgumentsInJSON), RAVO_FIELD(NoNeedToEdit),
              RAVO_FIELD(Disapproved), RAVO_FIELD(DisapproveReason))

struct ReviewEditInfo {
  std::string ToolName;
  std::string ArgumentsInJSON;  // the proposed arguments
  std::string ToolCallID;
  std::shared_ptr<ReviewEditResult> ReviewResult;  // absent until the reviewer answers

  // "Tool '<name>' is about to be called with the following arguments:\n`\n<args>\n`\n\n"
  // followed by how to answer.
  std::string String() const;
};
RAVO_DESCRIBE(ReviewEditInfo, RAVO_FIELD(ToolName), RAVO_FIELD(ArgumentsInJSON), RAVO_FIELD(ToolCallID),
              RAVO_FIELD(ReviewResult))

struct ApprovalResult {
  bool Approved = false;
  std::optional<std::string> DisapproveReason;
};
RAVO_DESCRIBE(ApprovalResult, RAVO_FIELD(Approved), RAVO_FIELD(DisapproveReason))

struct ApprovalInfo {
  std::string ToolName;
  std::string ArgumentsInJSON;
  std::string ToolCallID;
  std::shared_ptr<tool::ApprovalResult> ApprovalResult;  // absent until the reviewer answers

  // "tool '<name>' interrupted with arguments '<args>', waiting for your
  // approval, please answer with Y/N".
  std::string String() const;
};
RAVO_DESCRIBE(ApprovalInfo, RAVO_FIELD(ToolName), RAVO_FIELD(ArgumentsInJSON), RAVO_FIELD(ToolCallID),
              RAVO_FIELD(ApprovalResult))

struct FollowUpInfo {
  std::vector<std::string> Questions;
  std::string UserAnswer;

  // A header line, then "<n>. <question>\n" per question, numbered from 1.
  std::string String() const;
};
RAVO_DESCRIBE(FollowUpInfo, RAVO_FIELD(Questions), RAVO_FIELD(UserAnswer))

struct FollowUpState {
  std::vector<std::string> Questions;
};
RAVO_DESCRIBE(FollowUpState, RAVO_FIELD(Questions))

using ReviewEditInfoPtr = std::shared_ptr<ReviewEditInfo>;

// Registers ApprovalInfo, FollowUpInfo, FollowUpState and ReviewEditInfo (each
// by reference) for checkpoints. Runs once; also runs before main in any
// program that links the records.
void RegisterReviewTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterReviewTypes)

}  // namespace ravo::examples::tool
