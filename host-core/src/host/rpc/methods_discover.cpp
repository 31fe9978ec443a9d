#include "rpc/methods_discover.h"

#include "common/messages.h"
#include "json/writer.h"

// Generated at build time from protocol/velt-host.openrpc.json (host-core/cmake/embed_text.cmake).
std::string_view velt_openrpc_document_text();

namespace rpc::methods {

std::string_view openrpc_document() { return velt_openrpc_document_text(); }

HandlerResult rpc_discover(const state::SharedStateHandle&, Outgoing&, nlohmann::json&) {
  // A document that does not parse would be a broken build; the tests read the same file.
  static const nlohmann::json answer =
      prepared_json(::json::to_compact(nlohmann::json::parse(openrpc_document())));
  return answer;
}

}  // namespace rpc::methods
