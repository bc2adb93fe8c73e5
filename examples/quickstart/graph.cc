// Quick start 2: a graph of two lambdas and a branch.
//
// "classify" labels a ticket request; the branch sends urgent ones to
// "escalate" and the others straight to the end. Input and output types of
// each lambda come from the callable.
#include <iostream>
#include <string>

#include "ravo/framework/compose/graph.h"

int main() {
  using namespace ravo;
  using compose::END;
  using compose::START;

  auto g = compose::NewGraph<std::string, std::string>();
  g->AddLambdaNode("classify", compose::InvokableLambda([](const Context&, const std::string& text) -> Result<std::string> {
                     return text.find("today") != std::string::npos ? "urgent: " + text : "normal: " + text;
                   }));
  g->AddLambdaNode("escalate", compose::InvokableLambda([](const Context&, const std::string& text) -> Result<std::string> {
                     return text + " (a person calls back within the hour)";
                   }));
  g->AddEdge(START, "classify");
  g->AddBranch("classify", compose::NewGraphBranch<std::string>(
                               [](const Context&, const std::string& labelled) -> Result<std::string> {
                                 return labelled.rfind("urgent", 0) == 0 ? "escalate" : END;
                               },
                               {{"escalate", true}, {END, true}}));
  g->AddEdge("escalate", END);

  const Context ctx;
  auto run = g->Compile(ctx);  // also reports the first error of the adds above
  if (!run.ok()) {
    std::cerr << run.error().message() << "\n";
    return 1;
  }
  for (const std::string request : {"a seat to Lyon next week", "a seat to Lyon today"}) {
    auto out = (*run)->Invoke(ctx, request);
    if (!out.ok()) {
      std::cerr << out.error().message() << "\n";
      return 1;
    }
    std::cout << *out << "\n";
  }
  return 0;
}
