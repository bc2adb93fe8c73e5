// Must not compile: the argument record of the tool has no field description.
#include <string>

#include "ravo/framework/components/tool/utils/invokable_func.h"

struct NoDesc {
  std::string City;
};

auto tool = ravo::tool::utils::InferTool<NoDesc, std::string>(
    "weather", "the weather", [](const ravo::Context&, NoDesc) -> ravo::Result<std::string> { return "sunny"; });
