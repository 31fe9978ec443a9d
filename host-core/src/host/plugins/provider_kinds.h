// The API styles and authentication kinds a plug-in may declare for a model provider.
//
// Both lists are closed: the desktop only knows how to talk these styles and sign in these ways,
// so a declaration naming anything else is refused when the manifest is checked. Comparison is
// exact (letter case matters, nothing is trimmed).
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace plugins::providers {

// "responses", "opencode_go", "tarn_messages", "chat_completions", "anthropic_messages",
// "google_generative_ai" or "openai_codex_responses".
bool is_known_api_style(std::string_view style);

// "none", "oauth" or "api_key".
bool is_known_auth_kind(std::string_view kind);

}  // namespace plugins::providers
