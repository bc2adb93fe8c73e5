#include "ravo/framework/store/memory_store.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ravo/framework/store/envelope.h"
#include "ravo/platform/format.h"

namespace ravo::store {

namespace {

class inMemoryStore : public CheckPointStore, public CheckPointLender {
 public:
  Result<std::optional<std::string>> Get(const Context&, const std::string& checkPointID) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mem_.find(checkPointID);
    if (it == mem_.end()) return std::optional<std::string>();
    return std::optional<std::string>(*it->second);
  }

  Error Set(const Context&, const std::string& checkPointID, std::string checkPoint) override {
    auto bytes = std::make_shared<const std::string>(std::move(checkPoint));
    std::lock_guard<std::mutex> lock(mu_);
    mem_[checkPointID] = std::move(bytes);
    return nullptr;
  }

  std::shared_ptr<const std::string> Lend(const Context&, const std::string& checkPointID) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mem_.find(checkPointID);
    return it == mem_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  // Entries are never changed in place: a Set puts new bytes under the ID,
  // so that bytes lent before stay as they were.
  std::map<std::string, std::shared_ptr<const std::string>> mem_;  // GUARDED_BY(mu_)
};

class claimingMemoryStore : public CheckPointStore,
                            public CheckPointDeleter,
                            public CheckPointClaimer,
                            public CheckPointExpirer {
  using Clock = std::chrono::steady_clock;

 public:
  Result<std::optional<std::string>> Get(const Context&, const std::string& checkPointID) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live(checkPointID);
    if (it == mem_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.bytes);
  }

  Error Set(const Context&, const std::string& checkPointID, std::string checkPoint) override {
    return put(checkPointID, std::move(checkPoint), Clock::time_point::max());
  }

  Error SetWithTTL(const Context&, const std::string& checkPointID, std::string checkPoint,
                   std::chrono::milliseconds ttl) override {
    return put(checkPointID, std::move(checkPoint), Clock::now() + ttl);
  }

  Error Delete(const Context&, const std::string& checkPointID) override {
    std::lock_guard<std::mutex> lock(mu_);
    mem_.erase(checkPointID);
    return nullptr;
  }

  Error Claim(const Context&, const std::string& checkPointID, std::chrono::milliseconds lease) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live(checkPointID);
    if (it == mem_.end()) return Errorf("%s: %w", Where("memory store", checkPointID), ErrCheckPointNotFound);
    const auto now = Clock::now();
    if (it->second.claimedUntil > now) {
      return Errorf("%s: %w", Where("memory store", checkPointID), ErrCheckPointClaimed);
    }
    it->second.claimedUntil = now + lease;
    return nullptr;
  }

 private:
  struct entry {
    std::string bytes;
    Clock::time_point expiresAt;
    Clock::time_point claimedUntil;  // epoch: not claimed
  };

  Error put(const std::string& id, std::string bytes, Clock::time_point expiresAt) {
    std::lock_guard<std::mutex> lock(mu_);
    mem_[id] = entry{std::move(bytes), expiresAt, Clock::time_point()};
    return nullptr;
  }

  // The entry under `id` unless it has expired; an expired one is purged.
  std::map<std::string, entry>::iterator live(const std::string& id) {
    auto it = mem_.find(id);
    if (it != mem_.end() && it->second.expiresAt <= Clock::now()) {
      mem_.erase(it);
      return mem_.end();
    }
    return it;
  }

  std::mutex mu_;
  std::map<std::string, entry> mem_;  // GUARDED_BY(mu_)
};

}  // namespace

std::shared_ptr<CheckPointStore> NewInMemoryStore() { return std::make_shared<inMemoryStore>(); }
std::shared_ptr<CheckPointStore> NewInMemoryStoreWithClaims() { return std::make_shared<claimingMemoryStore>(); }

}  // namespace ravo::store
