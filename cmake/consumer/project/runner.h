// The agent kit's runner, and a store where the program links one: behind an
// include guard the runner's header counts as included; the store's, under a
// condition, does not.
#ifndef RAVO_CONSUMER_RUNNER_H
#define RAVO_CONSUMER_RUNNER_H

#include <ravo/framework/adk/runner.h>

#ifdef RAVO_CONSUMER_WITH_SQLITE
#include <ravo/ext/stores/sqlite/sqlite_store.h>
#endif

#endif  // RAVO_CONSUMER_RUNNER_H
