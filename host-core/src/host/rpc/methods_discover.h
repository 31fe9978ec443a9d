// Handler of `rpc.discover`: answers the protocol's published description, the OpenRPC document
// committed as protocol/velt-host.openrpc.json and built into the binary, so that a binary and
// the description it serves cannot disagree.
//
// The document is read and compacted once, on the first call; every answer after that hands the
// writer the same prepared text (see common/messages.h), so an answer costs a copy, not a
// rebuild. Takes no lock and ignores its params. A built-in text that does not parse (a broken
// build) is answered 1000 INTERNAL with the reader's description.
//
// Thread safety: runs on any request thread; the first call's preparation is a function-local
// static.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult rpc_discover(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods
