// Random UUIDs, used as interrupt IDs.
//
// Thread-safe.
#pragma once

#include <string>

namespace ravo {

// A fresh random (version 4, variant 10) UUID in canonical form: 36 lower-case
// characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
std::string NewUUID();

}  // namespace ravo
