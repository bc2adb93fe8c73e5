// Quick start 3: stop before a tool runs, look at the call, edit it, resume.
//
// The graph asks the model (from the environment, as in agent.cc), which
// proposes a book_ticket call; the graph is compiled to stop before its tools
// node and keeps a checkpoint in a store. The program reads the call waiting
// to run from the checkpoint, changes its arguments, and resumes: the tools
// node's pre-handler takes the edited message from the graph state, which the
// resume changed through a state modifier.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ravo/ext/components/model/openai/env.h"
#include "ravo/framework/components/tool/utils/invokable_func.h"
#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/graph.h"
#include "ravo/framework/compose/graph_state.h"
#include "ravo/framework/schema/register.h"
#include "ravo/framework/store/memory_store.h"

struct Booking {
  std::string Location;
  std::string Passenger;
};
RAVO_DESCRIBE(Booking, RAVO_FIELD(Location, R"(json:"location" jsonschema:"description=where to go")"),
              RAVO_FIELD(Passenger, R"(json:"passenger" jsonschema:"description=who travels")"))

// The graph state: the reviewer's edit of the model's message, if any.
struct Review {
  ravo::schema::MessagePtr Edited;
};
RAVO_DESCRIBE(Review, RAVO_FIELD(Edited))
using ReviewPtr = std::shared_ptr<Review>;

int fail(const ravo::Error& err) {
  std::cerr << err.message() << "\n";
  return 1;
}

int main() {
  using namespace ravo;
  using Messages = std::vector<schema::MessagePtr>;
  const Context ctx;
  // The state is kept in the checkpoint, so its type has a registered name.
  schema::RegisterName<Review>("quickstart.Review");

  auto book = tool::utils::InferTool<Booking, std::string>(
      "book_ticket", "books a train ticket", [](const Context&, Booking b) -> Result<std::string> {
        return "booked " + b.Location + " for " + b.Passenger;
      });
  if (!book.ok()) return fail(book.error());
  auto info = (*book)->Info(ctx);
  if (!info.ok()) return fail(info.error());
  auto model = openai::NewChatModel(ctx, openai::ChatModelConfigFromEnv());
  if (!model.ok()) return fail(model.error());
  auto withTools = (*model)->WithTools({*info});
  if (!withTools.ok()) return fail(withTools.error());
  auto tools = compose::NewToolNode(ctx, {.Tools = {*book}});
  if (!tools.ok()) return fail(tools.error());

  auto g = compose::NewGraph<Messages, Messages>(
      {compose::WithGenLocalState<ReviewPtr>([](const Context&) { return std::make_shared<Review>(); })});
  g->AddChatModelNode("model", *withTools);
  g->AddToolsNode("tools", *tools,
                  {compose::WithStatePreHandler<schema::MessagePtr, ReviewPtr>(
                      [](const Context&, schema::MessagePtr in, ReviewPtr review) -> Result<schema::MessagePtr> {
                        return review->Edited ? review->Edited : in;
                      })});
  g->AddEdge(compose::START, "model");
  g->AddEdge("model", "tools");
  g->AddEdge("tools", compose::END);
  auto checkpoints = store::NewInMemoryStore();
  auto run = g->Compile(ctx, {compose::WithCheckPointStore(checkpoints), compose::WithInterruptBeforeNodes({"tools"})});
  if (!run.ok()) return fail(run.error());

  // First run: stops before the tools node.
  auto out = (*run)->Invoke(ctx, {schema::UserMessage("Book me a seat to Paris, I am Ada.")},
                            {compose::WithCheckPointID("booking-1")});
  if (out.ok() || !compose::ExtractInterruptInfo(out.error()).second) {
    std::cerr << "the graph did not stop before the tool\n";
    return 1;
  }

  // The call waiting to run, read from the checkpoint.
  auto pending = compose::GetPendingNodeInput<schema::MessagePtr>(ctx, *checkpoints, "booking-1", {"tools"});
  if (!pending.ok()) return fail(pending.error());
  const schema::ToolCall& call = (*pending)->ToolCalls.at(0);
  std::cout << "proposed: " << call.Function.Name << " " << call.Function.Arguments << "\n";

  // The reviewer changes the destination.
  auto edited = std::make_shared<schema::Message>(**pending);
  edited->ToolCalls.at(0).Function.Arguments = R"({"location":"Lyon","passenger":"Ada"})";
  std::cout << "edited:   " << edited->ToolCalls.at(0).Function.Arguments << "\n";

  // Resume from the checkpoint with the edit in the state.
  out = (*run)->Invoke(ctx, {},
                       {compose::WithCheckPointID("booking-1"),
                        compose::WithStateModifier([edited](const Context&, const compose::NodePath&, Any state) -> Error {
                          const ReviewPtr* review = state.As<ReviewPtr>();
                          if (review == nullptr) return Error::New("unexpected state");
                          (*review)->Edited = edited;
                          return nullptr;
                        })});
  if (!out.ok()) return fail(out.error());
  for (const schema::MessagePtr& m : *out) std::cout << "tool: " << m->Content << "\n";
  return 0;
}
