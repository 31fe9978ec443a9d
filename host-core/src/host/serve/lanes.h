// Which lane a request runs on.
//
// Methods that deliver the desktop's answer to a call already waiting inside another request (a
// permission decision, a plug-in tool result, an abort) run on the answer lane: they never take
// a request slot, or the waiting requests could never finish. Everything else takes a slot.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace rpc {

bool is_answer_method(std::string_view method);

}  // namespace rpc
