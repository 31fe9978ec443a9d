#include "tools/terminal_shell_setting.h"

#include <nlohmann/json.hpp>

namespace terminal_shell_setting {

namespace {

// Whether the UTF-8 text holds a C0 control, DEL or a C1 control (U+0080..U+009F, which UTF-8
// writes as 0xC2 0x80..0x9F).
bool has_control_character(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> invalid_terminal_shell_preference(const nlohmann::json& value) {
  if (!value.is_string()) return "terminalShell must be a string";
  const auto& s = value.get_ref<const std::string&>();
  if (s == "system") return std::nullopt;
  if (s.empty() || s.size() > 512 || has_control_character(s)) return "terminalShell is invalid";
  if (s[0] == '/') return std::nullopt;
  if (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/'))
    return std::nullopt;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') return std::nullopt;
  return "terminalShell must be system or an absolute path";
}

}  // namespace terminal_shell_setting
