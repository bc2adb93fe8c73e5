#include "ravo/platform/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ravo {
namespace {

// Random bytes come from the kernel a few hundred at a time: one system call
// serves sixteen IDs. Each thread keeps its own supply, so IDs never wait on
// a lock. A forked child throws away the bytes it inherited, which its parent
// hands out too.
constexpr size_t kSupplyBytes = 256;

struct RandomSupply {
  uint8_t bytes[kSupplyBytes];
  size_t next = kSupplyBytes;  // all used
};

thread_local RandomSupply supply;

void forgetInheritedBytes() { supply.next = kSupplyBytes; }

bool refill() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forgetInheritedBytes); });
  size_t got = 0;
  while (got < kSupplyBytes) {
    ssize_t n = getrandom(supply.bytes + got, kSupplyBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  supply.next = 0;
  return true;
}

}  // namespace

std::string NewUUID() {
  uuid_t id;
  if (supply.next + sizeof(id) <= kSupplyBytes || refill()) {
    for (size_t i = 0; i < sizeof(id); ++i) id[i] = supply.bytes[supply.next + i];
    supply.next += sizeof(id);
    id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // variant 10
  } else {
    uuid_generate_random(id);  // the kernel's generator is not available
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace ravo
