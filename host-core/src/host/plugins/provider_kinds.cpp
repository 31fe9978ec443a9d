#include "plugins/provider_kinds.h"

#include <algorithm>
#include <array>

namespace plugins::providers {

bool is_known_api_style(std::string_view style) {
  static constexpr std::array<std::string_view, 7> kStyles = {
      "responses",          "opencode_go",          "tarn_messages",         "chat_completions",
      "anthropic_messages", "google_generative_ai", "openai_codex_responses"};
  return std::ranges::find(kStyles, style) != kStyles.end();
}

bool is_known_auth_kind(std::string_view kind) {
  return kind == "none" || kind == "oauth" || kind == "api_key";
}

}  // namespace plugins::providers
