#include "ravo/examples/adk/common/tool/review_records.h"

#include <mutex>

#include "ravo/framework/schema/register.h"
#include "ravo/platform/format.h"

namespace ravo::examples::tool {

std::string ReviewEditInfo::String() const {
  return Sprintf(
      "Tool '%s' is about to be called with the following arguments:\n`\n%s\n`\n\n"
      "Please review and either provide edited arguments in JSON format, reply with 'no need to edit', "
      "or reply with 'N' to disapprove the tool call.",
      ToolName, ArgumentsInJSON);
}

std::string ApprovalInfo::String() const {
  return Sprintf(
      "tool '%s' interrupted with arguments '%s', waiting for your approval, please answer with Y/N",
      ToolName, ArgumentsInJSON);
}

std::string FollowUpInfo::String() const {
  std::string out = "We need more information. Please answer the following questions:\n";
  for (size_t i = 0; i < Questions.size(); ++i) out += Sprintf("%d. %s\n", i + 1, Questions[i]);
  return out;
}

void RegisterReviewTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    schema::Register<std::shared_ptr<ApprovalInfo>>();
    schema::Register<std::shared_ptr<FollowUpInfo>>();
    schema::Register<std::shared_ptr<FollowUpState>>();
    schema::Register<std::shared_ptr<ReviewEditInfo>>();
  });
}

namespace {
// Registration before main, for programs that decode a checkpoint before
// building a wrapper.
[[maybe_unused]] const bool kRegistered = (RegisterReviewTypes(), true);
}  // namespace

}  // namespace ravo::examples::tool
