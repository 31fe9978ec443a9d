#include "serve/lanes.h"

namespace rpc {

bool is_answer_method(std::string_view method) {
  return method == "permissions.resolve" || method == "plugins.resolveExecution" ||
         method == "tools.abort";
}

}  // namespace rpc
