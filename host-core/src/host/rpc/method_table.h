// The table of exact method names the dispatcher routes, with their handlers. Names whose
// family is not built yet are absent and answered -32601 by the dispatcher.
#pragma once

#include <string_view>

#include "rpc/handler.h"

namespace rpc {

// The handler of an exact, case-sensitive method name, or null.
Handler find_method(std::string_view name);

}  // namespace rpc
