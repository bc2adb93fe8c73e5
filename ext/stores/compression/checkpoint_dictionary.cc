// The zstd dictionary built into the program; none yet. Entries compressed
// with a dictionary this build lacks read as "written by a newer format
// version", so a dictionary that replaces another must keep the old one
// readable while stored entries use it.
#include "ext/stores/compression/checkpoint_compression.h"

namespace ravo::store {

std::string_view BuiltInDictionary() { return {}; }

}  // namespace ravo::store
