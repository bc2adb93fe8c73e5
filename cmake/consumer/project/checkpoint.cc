// A graph over messages that stops before a node, keeps its checkpoint in the
// in-memory store and resumes from it: checkpoints need the message types
// registered, which must happen in a program linked from static libraries
// with no call of its own.
#include <cstdio>
#include <memory>

#include <ravo/framework/compose/checkpoint.h>
#include <ravo/framework/compose/graph.h>
#include <ravo/framework/schema/message.h>
#include <ravo/framework/store/memory_store.h>

int main() {
  using namespace ravo;
  using schema::MessagePtr;
  auto append = [](const char* text) {
    return compose::InvokableLambda([text](const Context&, const MessagePtr& in) -> Result<MessagePtr> {
      return schema::UserMessage(in->Content + text);
    });
  };
  auto g = compose::NewGraph<MessagePtr, MessagePtr>();
  g->AddLambdaNode("a", append(", consumer"));
  g->AddLambdaNode("b", append("!"));
  g->AddEdge(compose::START, "a");
  g->AddEdge("a", "b");
  g->AddEdge("b", compose::END);
  auto checkpoints = store::NewInMemoryStore();
  const Context ctx;
  auto r = g->Compile(ctx, {compose::WithCheckPointStore(checkpoints), compose::WithInterruptBeforeNodes({"b"})});
  if (!r.ok()) {
    std::fprintf(stderr, "compile: %s\n", r.error().message().c_str());
    return 1;
  }
  auto first = (*r)->Invoke(ctx, schema::UserMessage("hello"), {compose::WithCheckPointID("1")});
  if (first.ok() || !compose::ExtractInterruptInfo(first.error()).second) {
    std::fprintf(stderr, "first run: %s\n", first.ok() ? "no interrupt" : first.error().message().c_str());
    return 1;
  }
  auto out = (*r)->Invoke(ctx, nullptr, {compose::WithCheckPointID("1")});
  if (!out.ok()) {
    std::fprintf(stderr, "resume: %s\n", out.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*out)->Content.c_str());
  return 0;
}
