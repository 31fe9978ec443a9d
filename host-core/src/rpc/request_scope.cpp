#include "rpc/request_scope.h"

namespace rpc {

namespace {
RequestScopeHooks& slot() {
  static RequestScopeHooks hooks;
  return hooks;
}
}  // namespace

void install_request_scope_hooks(RequestScopeHooks hooks) { slot() = hooks; }

const RequestScopeHooks& request_scope_hooks() { return slot(); }

}  // namespace rpc
