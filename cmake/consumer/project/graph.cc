// A graph of two lambdas, built against the ravo headers and libraries.
#include <cstdio>
#include <string>

#include <ravo/framework/compose/graph.h>

int main() {
  using namespace ravo;
  // The two type arguments are the input and output of the whole graph, so the first node must
  // take a string and the last must return one.
  auto g = compose::NewGraph<std::string, std::string>();
  g->AddLambdaNode("greet", compose::InvokableLambda<std::string, std::string>(
                                [](const Context&, const std::string& name) -> Result<std::string> {
                                  return "hello, " + name;
                                }));
  g->AddLambdaNode("shout", compose::InvokableLambda<std::string, std::string>(
                                [](const Context&, const std::string& s) -> Result<std::string> {
                                  return s + "!";
                                }));
  // The edges alone set the order: "consumer" becomes "hello, consumer" in greet and "hello,
  // consumer!" in shout.
  g->AddEdge(compose::START, "greet");
  g->AddEdge("greet", "shout");
  g->AddEdge("shout", compose::END);
  auto r = g->Compile(Context::Background());
  if (!r.ok()) {
    std::fprintf(stderr, "compile: %s\n", r.error().message().c_str());
    return 1;
  }
  // The first dereference opens the Result, which is valid only after the ok check above; the
  // arrow then reaches the compiled graph.
  auto out = (*r)->Invoke(Context::Background(), "consumer");
  if (!out.ok()) {
    std::fprintf(stderr, "invoke: %s\n", out.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}
