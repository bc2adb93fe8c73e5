// The ticket agent of the console program and its one tool.
//
//   adk::AgentPtr agent = NewTicketAgent();   // model chosen from the environment
//
// `NewBookTicketTool` is the "BookTicket" function tool: its parameters are
// inferred from `bookInput` (location, passenger_name,
// passenger_phone_number; all strings) and it answers "success" whatever the
// arguments. `NewTicketAgent` wraps it in the review wrapper
// (examples/adk/common/tool), so that every call stops for the reviewer
// first, and builds the chat-model agent "TicketBooker" around it with the
// booking instruction and no other settings (20 model calls at most per run).
//
// Failures are fatal through the process logger (examples/internal/logs): a
// tool that cannot be built (its error as the message) and an agent that
// cannot be built ("failed to create chatmodel: <error>"); the model choice
// ends the process itself when its client cannot be built.
#pragma once

#include <memory>
#include <string>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/components/tool/interface.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::examples::reviewedit {

// The book-ticket tool's arguments.
struct bookInput {
  std::string Location;
  std::string PassengerName;
  std::string PassengerPhoneNumber;
};
RAVO_DESCRIBE(bookInput, RAVO_FIELD(Location, R"(json:"location")"),
              RAVO_FIELD(PassengerName, R"(json:"passenger_name")"),
              RAVO_FIELD(PassengerPhoneNumber, R"(json:"passenger_phone_number")"))

inline constexpr const char* kTicketAgentName = "TicketBooker";
inline constexpr const char* kTicketAgentDescription = "An agent that can book tickets";
inline constexpr const char* kTicketAgentInstruction =
    "You are an expert ticket booker. Your goal is to book a ticket for a user.\n"
    "If you have enough information (e.g., location, passenger name, etc.), use the 'BookTicket' tool to book the "
    "ticket.\n"
    "If you are missing information, you should ask the user for it.";

Result<std::shared_ptr<ravo::tool::InvokableTool>> NewBookTicketTool();

// The agent over `model`.
adk::AgentPtr NewTicketAgent(const std::shared_ptr<ravo::model::ToolCallingChatModel>& model);

// The agent over the model chosen from the environment.
adk::AgentPtr NewTicketAgent();

}  // namespace ravo::examples::reviewedit
