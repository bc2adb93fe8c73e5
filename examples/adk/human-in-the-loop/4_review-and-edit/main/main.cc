// ticket-booker: the console program. It books a ticket through the ticket
// agent and asks the reviewer on the console before every booking.
//
// Configuration comes from the environment only (see
// examples/adk/common/model/model.h for the model variables).
// TICKET_BOOKER_STORE names a durable checkpoint store (sqlite:PATH; see
// ext/stores/open.h) in which the session keeps its checkpoint under
// TICKET_BOOKER_SESSION ("1" when unset), so that a review survives the
// process; unset, checkpoints live in memory. When
// RAVO_LIST_REGISTERED_TYPES is set and not empty, the program instead
// prints every name of the checkpoint type registry, one per line, sorted,
// and exits; the start-up check of the tests reads that list. With
// TICKET_BOOKER_STREAM=1 the agent runs streaming and the model's text is
// printed as it arrives; the dialogue is the same.
#include <cstdlib>
#include <iostream>
#include <string>

#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"
#include "ravo/examples/internal/logs/logs.h"
#include "ravo/ext/stores/open.h"
#include "ravo/ext/components/model/zel/extras.h"
#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/adk/interface.h"
#include "ravo/framework/adk/react.h"
#include "ravo/framework/adk/workflow.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/framework/schema/register.h"
#include "ravo/framework/store/envelope.h"

namespace {

// Every type that may stand behind a value of any type inside a checkpoint is
// registered before the first run, so that a checkpoint written by one run
// can always be read back by the next.
void RegisterCheckpointTypes() {
  ravo::schema::RegisterTypes();
  ravo::compose::RegisterToolsNodeTypes();
  ravo::adk::RegisterTypes();
  ravo::adk::RegisterChatModelAgentTypes();
  ravo::adk::RegisterReactTypes();
  ravo::adk::RegisterWorkflowTypes();
  ravo::zel::RegisterTypes();
  ravo::examples::tool::RegisterReviewTypes();
}

// TICKET_BOOKER_STREAM=1 switches streaming on; any other value, or none,
// leaves it off.
bool StreamingFromEnvironment() {
  const char* v = std::getenv("TICKET_BOOKER_STREAM");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace

int main() {
  RegisterCheckpointTypes();
  const char* list = std::getenv("RAVO_LIST_REGISTERED_TYPES");
  if (list != nullptr && *list != '\0') {
    for (const std::string& name : ravo::serialization::RegisteredNames()) std::cout << name << '\n';
    return 0;
  }
  namespace reviewedit = ravo::examples::reviewedit;
  ravo::adk::AgentPtr agent = reviewedit::NewTicketAgent();
  // The session checks edited arguments against the booking tool's own
  // parameter schema; the tool is stateless, so this instance describes the
  // agent's.
  auto bookTicket = reviewedit::NewBookTicketTool();
  if (!bookTicket.ok()) ravo::examples::logs::LogFatal(bookTicket.error().message());
  const char* url = std::getenv("TICKET_BOOKER_STORE");
  if (url == nullptr || *url == '\0') {
    reviewedit::RunReviewSession(agent, {*bookTicket}, std::cin, std::cout, StreamingFromEnvironment());
    return 0;
  }
  auto store = ravo::stores::OpenStore(ravo::Context(), url);
  if (!store.ok()) ravo::examples::logs::LogFatal(store.error().message());
  reviewedit::SessionStore durable{*store, reviewedit::kCheckPointID, ravo::store::RedactURL(url)};
  const char* session = std::getenv("TICKET_BOOKER_SESSION");
  if (session != nullptr && *session != '\0') durable.CheckPointID = session;
  reviewedit::RunReviewSession(agent, {*bookTicket}, std::cin, std::cout, durable, std::cerr,
                               StreamingFromEnvironment());
  return 0;
}
