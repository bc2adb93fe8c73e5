// Opens the checkpoint store that a URL names, in one place for every
// program and every kind of store:
//
//   sqlite:PATH     the SQLite store in the file PATH (ext/stores/sqlite)
//   redis://[[USER]:PASSWORD@]HOST[:PORT][/PREFIX][?OPTIONS]
//                   the Redis store (ext/stores/redis): keys PREFIX:ID,
//                   port 6379 unless given
//   postgresql://[USER[:PASSWORD]@]HOST[:PORT][/DATABASE][?OPTIONS]
//                   the PostgreSQL store (ext/stores/postgres); also
//                   postgres://. Options beyond the store's own are libpq's
//                   connection parameters (sslmode=require, ...); table=NAME
//                   names the table (ravo_checkpoints unless given)
//
// The shared stores' own options: compress=zstd (or none, the default)
// compresses what they write; timeout=MILLISECONDS bounds every call (5000
// unless given). User names and passwords are percent-decoded.
//
//   auto s = stores::OpenStore(ctx, std::getenv("TICKET_BOOKER_STORE"));
//
// An unknown or malformed URL is an error that quotes the URL with any
// password replaced by "***" (framework/store/envelope.h, RedactURL), as do
// the errors of the stores themselves.
#pragma once

#include <memory>
#include <string_view>

#include "ravo/framework/store/checkpoint_store.h"
#include "ravo/platform/context.h"

namespace ravo::stores {

Result<std::shared_ptr<store::CheckPointStore>> OpenStore(const Context& ctx, std::string_view url);

}  // namespace ravo::stores
