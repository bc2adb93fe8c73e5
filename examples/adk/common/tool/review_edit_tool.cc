#include "ravo/examples/adk/common/tool/review_edit_tool.h"

#include <utility>

#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/platform/format.h"

namespace ravo::examples::tool {
namespace {

// Stops the call for review of `arguments`, which are kept as the state.
Error InterruptForReview(const Context& ctx, const std::string& toolName, const std::string& arguments) {
  auto info = std::make_shared<ReviewEditInfo>();
  info->ToolName = toolName;
  info->ArgumentsInJSON = arguments;
  info->ToolCallID = compose::GetToolCallID(ctx);
  return compose::StatefulInterrupt(ctx, Any(std::move(info)), Any(arguments));
}

// The tool's name, from its description. Out of line: the description is
// large, and the frame the tool then runs below need not hold it.
[[gnu::noinline]] Result<std::string> ToolName(const Context& ctx, ravo::tool::InvokableTool& tool) {
  auto info = tool.Info(ctx);
  if (!info.ok()) return info.error();
  return std::move(info->Name);
}

// The answers that do not run the tool, made out of line for the same reason.
[[gnu::cold, gnu::noinline]] Result<std::string> NotRun(const std::string& name,
                                                        const ReviewEditResult* result) {
  if (result == nullptr) return Errorf("tool '%s' resumed with no review data", name);
  if (result->Disapproved) {
    if (result->DisapproveReason)
      return Sprintf("tool '%s' disapproved, reason: %s", name, *result->DisapproveReason);
    return Sprintf("tool '%s' disapproved", name);
  }
  return Errorf("invalid review result for tool '%s'", name);
}

}  // namespace

InvokableReviewEditTool::InvokableReviewEditTool(std::shared_ptr<ravo::tool::InvokableTool> tool)
    : tool_(std::move(tool)) {
  RegisterReviewTypes();
}

Result<schema::ToolInfo> InvokableReviewEditTool::Info(const Context& ctx) { return tool_->Info(ctx); }

Result<std::string> InvokableReviewEditTool::InvokableRun(const Context& ctx,
                                                          const std::string& argumentsInJSON,
                                                          const std::vector<ravo::tool::Option>& opts) {
  auto toolName = ToolName(ctx, *tool_);
  if (!toolName.ok()) return toolName.error();
  const std::string& name = *toolName;

  auto [wasInterrupted, hasState, storedArguments] = compose::GetInterruptState<std::string>(ctx);
  (void)hasState;  // a missing state reads as empty arguments
  if (!wasInterrupted) return InterruptForReview(ctx, name, argumentsInJSON);

  auto [isResumeTarget, hasData, review] = compose::GetResumeContext<ReviewEditInfoPtr>(ctx);
  if (!isResumeTarget) return InterruptForReview(ctx, name, storedArguments);
  if (!hasData || review == nullptr || review->ReviewResult == nullptr) return NotRun(name, nullptr);

  const ReviewEditResult& result = *review->ReviewResult;
  if (result.Disapproved) return NotRun(name, &result);
  if (result.NoNeedToEdit) return tool_->InvokableRun(ctx, storedArguments, opts);
  if (result.EditedArgumentsInJSON) return tool_->InvokableRun(ctx, *result.EditedArgumentsInJSON, opts);
  return NotRun(name, &result);
}

}  // namespace ravo::examples::tool
