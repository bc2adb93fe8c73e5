// A tool wrapper that puts a human reviewer before every call.
//
//   auto reviewed = std::make_shared<InvokableReviewEditTool>(bookTicket);
//
// The first call of a tool call does not run the wrapped tool: it stops the
// run with an interrupt whose info is a `ReviewEditInfo` (tool name, proposed
// arguments, call ID) and whose state is the proposed arguments. When the run
// is resumed with that record as resume data, its `ReviewResult` decides:
//
//   Disapproved            the wrapped tool is not called; the result text is
//                          "tool '<name>' disapproved, reason: <reason>" or,
//                          without a reason, "tool '<name>' disapproved"
//   NoNeedToEdit           the wrapped tool runs with the stored arguments
//   EditedArgumentsInJSON  the wrapped tool runs with the edited arguments
//
// tested in that order. A resumed call that received no answer interrupts
// again with the stored arguments; an answer without a result fails with
// "tool '<name>' resumed with no review data", one that sets no choice with
// "invalid review result for tool '<name>'".
//
// `Info` is the wrapped tool's own, so the model sees the wrapped tool. The
// wrapper keeps no state of its own: the arguments live in the interrupt
// state of the checkpoint. Errors of the wrapped tool are returned unchanged.
//
// Thread-safety: as safe as the wrapped tool; the wrapper adds no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/framework/components/tool/interface.h"

namespace ravo::examples::tool {

class InvokableReviewEditTool : public ravo::tool::InvokableTool {
 public:
  explicit InvokableReviewEditTool(std::shared_ptr<ravo::tool::InvokableTool> tool);

  Result<schema::ToolInfo> Info(const Context& ctx) override;
  Result<std::string> InvokableRun(const Context& ctx, const std::string& argumentsInJSON,
                                   const std::vector<ravo::tool::Option>& opts = {}) override;

 private:
  std::shared_ptr<ravo::tool::InvokableTool> tool_;
};

}  // namespace ravo::examples::tool
