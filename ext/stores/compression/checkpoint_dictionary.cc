// The zstd dictionary built into the program, trained on the ticket agent's
// checkpoints by tools/checkpoint_dictionary. Regenerate it when the
// checkpoint encoding changes much; entries compressed with an older
// dictionary then read as "written by a newer format version", so keep the
// old dictionary readable if stored entries must survive the change.
#include "ext/stores/compression/checkpoint_compression.h"

namespace ravo::store {

std::string_view BuiltInDictionary() { return {}; }

}  // namespace ravo::store
