#include "rpc/methods_discover.h"

#include "common/messages.h"
#include "json/reader.h"
#include "json/writer.h"

// Generated at build time from protocol/velt-host.openrpc.json (host-core/cmake/embed_text.cmake).
std::string_view velt_openrpc_document_text();

namespace rpc::methods {

HandlerResult rpc_discover(const state::SharedStateHandle&, Outgoing&, nlohmann::json&) {
  // The built-in text is read once; a document that did not parse would be a broken build (the
  // tests parse the same file), answered as an internal error rather than left unchecked.
  static const Result<nlohmann::json> answer = []() -> Result<nlohmann::json> {
    auto doc = ::json::parse(velt_openrpc_document_text());
    if (!doc) return std::unexpected(std::move(doc.error()));
    return prepared_json(::json::to_compact(*doc));
  }();
  if (!answer) return std::unexpected(internal(answer.error()));
  return *answer;
}

}  // namespace rpc::methods
