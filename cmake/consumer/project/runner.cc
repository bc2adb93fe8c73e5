// A runner of the agent kit next to a graph: it needs ravo::adk, which brings
// ravo::compose; linked with ravo::compose alone it would not link.
#include "runner.h"

#include <cstdio>

#include <ravo/framework/compose/graph.h>
#include <ravo/platform/error.h>

int main() {
  auto runner = ravo::adk::NewRunner(ravo::Context(), {});
  std::printf("%s\n", runner ? "hello, consumer!" : "no runner");
  return 0;
}
