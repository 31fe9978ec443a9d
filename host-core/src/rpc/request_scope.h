// The request scope: what every request does around its handler, beyond the budget.
//
// The transcript layer keeps a list of checkpoints owed during a request (in a thread_local of
// the request thread) and commits them durably before the response may leave. The request
// thread drives that through these two hooks:
//
//   begin()  - called on the request thread before the handler runs: opens an empty owed list;
//   commit() - called on the same thread after the handler ended (also after a cancellation),
//              outside the request's budget: takes the owed list out, writes it durably (for
//              example on the blocking pool, waiting for the job) and returns the outcome. It
//              must leave the thread with no open list, whatever happens.
//
// A commit failure turns a successful result into 1000 INTERNAL with the failure's text.
// Until the transcript layer installs its hooks, begin does nothing and commit succeeds.
//
// Installation happens once at start-up, before serving; afterwards the hooks are only read.
#pragma once

#include "error.h"

namespace rpc {

struct RequestScopeHooks {
  void (*begin)() = nullptr;
  Status (*commit)() = nullptr;
};

void install_request_scope_hooks(RequestScopeHooks hooks);
const RequestScopeHooks& request_scope_hooks();

}  // namespace rpc
