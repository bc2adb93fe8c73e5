// Arbitrary text given to the two template engines must parse and run to a
// text or an error, never a crash, a hang or unbounded memory. The first byte
// chooses the engine and whether missing keys are errors.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/jinja.h"
#include "ravo/platform/text_template.h"

namespace {

const std::map<std::string, ravo::Any>& Vars() {
  static const auto* vars = new std::map<std::string, ravo::Any>{
      {"name", std::string("Ann")},
      {"n", 3},
      {"f", 2.5},
      {"yes", true},
      {"none", ravo::Any()},
      {"list", std::vector<ravo::Any>{std::string("a"), 2, 3.5}},
      {"m", std::map<std::string, ravo::Any>{{"k", std::string("v")}, {"n", 1}}},
  };
  return *vars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    static const auto* env = new ravo::JinjaEnvironment();
    (void)env->Render("fuzz", text, Vars());
  } else {
    (void)ravo::ExecuteTextTemplate("fuzz", text, Vars(), (data[0] & 2) != 0);
  }
  return 0;
}
