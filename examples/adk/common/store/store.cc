/*
 * Keeps checkpoints in a map guarded by one lock and hands them out by ID through the framework's
 * store interface.
 */
#include "examples/adk/common/store/store.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ravo::examples::store {
namespace {

class inMemoryStore : public core::CheckPointStore {
 public:
  Result<std::optional<std::string>> Get(const Context&, const std::string& checkPointID) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mem_.find(checkPointID);
    // An unknown ID is an empty optional inside a successful result. A checkpoint of zero bytes is
    // different: it comes back as a present, empty string.
    if (it == mem_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Error Set(const Context&, const std::string& checkPointID, std::string checkPoint) override {
    std::lock_guard<std::mutex> lock(mu_);
    mem_[checkPointID] = std::move(checkPoint);
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> mem_;  // GUARDED_BY(mu_)
};

}  // namespace

std::shared_ptr<core::CheckPointStore> NewInMemoryStore() { return std::make_shared<inMemoryStore>(); }

}  // namespace ravo::examples::store
