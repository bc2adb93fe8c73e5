#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::store {

const Error ErrCheckPointClaimed = Error::New("checkpoint is claimed by another resume");
const Error ErrCheckPointNotFound = Error::New("no such checkpoint");

}  // namespace ravo::store
