/*
 * Builds the booking tool, puts it inside the review wrapper and gives the chat-model agent that
 * wrapper as its sole tool, so the bare tool is never listed with the agent. A failure at either
 * step ends the process, so a caller gets back a built agent or does not regain control.
 */
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"

#include "ravo/examples/adk/common/tool/review_edit_tool.h"
#include "ravo/examples/internal/logs/logs.h"
#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/components/tool/utils/invokable_func.h"

namespace ravo::examples::reviewedit {

Result<std::shared_ptr<ravo::tool::InvokableTool>> NewBookTicketTool() {
  return ravo::tool::utils::InferTool<bookInput, std::string>(
      "BookTicket", "this tool can book ticket of the specific location",
      [](const Context&, bookInput) -> Result<std::string> { return std::string("success"); });
}

adk::AgentPtr NewTicketAgent(const std::shared_ptr<ravo::model::ToolCallingChatModel>& model) {
  auto bookTicket = NewBookTicketTool();
  // LogFatal is [[noreturn]], so the dereference of bookTicket further down is reached only when
  // it holds a tool.
  if (!bookTicket.ok()) logs::LogFatal(bookTicket.error().message());
  adk::ChatModelAgentConfig config;
  config.Name = kTicketAgentName;
  config.Description = kTicketAgentDescription;
  config.Instruction = kTicketAgentInstruction;
  config.Model = model;
  config.ToolsConfig.Tools = {std::make_shared<tool::InvokableReviewEditTool>(*bookTicket)};
  auto agent = adk::NewChatModelAgent(Context(), config);
  if (!agent.ok()) logs::LogFatal(Errorf("failed to create chatmodel: %w", agent.error()).message());
  return *agent;
}

}  // namespace ravo::examples::reviewedit
