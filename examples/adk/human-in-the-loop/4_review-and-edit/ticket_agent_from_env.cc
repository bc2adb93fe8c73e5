// The agent over the model the environment chooses, apart from the agent
// itself so that a program giving the agent its own model links none of the
// model clients (nor the HTTP stack under them).
#include "ravo/examples/adk/common/model/model.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"

namespace ravo::examples::reviewedit {

adk::AgentPtr NewTicketAgent() { return NewTicketAgent(model::NewChatModel()); }

}  // namespace ravo::examples::reviewedit
