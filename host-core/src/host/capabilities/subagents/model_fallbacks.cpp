#include "capabilities/subagents/model_fallbacks.h"

#include <optional>

#include "capabilities/subagents/documents.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace user_subagents::model_fallbacks {
namespace {

std::string_view strip_chars(std::string_view v, std::string_view chars) {
  while (!v.empty() && chars.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && chars.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

// The key before a colon, folded so the usual spellings of one name meet.
std::string fold_key(std::string_view key) {
  std::string lower = text::to_lower(key);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower)
    if (c != ' ' && c != '-' && c != '_') out.push_back(c);
  return out;
}

}  // namespace

std::string unquote(std::string_view text) {
  return std::string(text::trim(strip_chars(text::trim(text), "\"'")));
}

bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const text::Utf8Unit u = text::decode_utf8_unit(s, i);
    if (u.kind == text::Utf8Unit::kValid && u.scalar >= 0x80 && u.scalar <= 0x9F) return true;
    i += u.length == 0 ? 1 : u.length;
  }
  return false;
}

Result<std::vector<std::string>> normalize(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    const std::string_view entry = text::trim(raw);
    if (entry.empty() || has_control_char(entry))
      return fail("SUBAGENT_INVALID",
                  "fallbackModels entries must be non-empty provider/model pins");
    if (entry.find_first_of("\"',[]") != std::string_view::npos)
      return fail("SUBAGENT_INVALID", "fallbackModels contains a frontmatter delimiter");
    TRY(normalize_model(entry));
    bool seen = false;
    for (const auto& e : out) seen = seen || e == entry;
    if (!seen) out.emplace_back(entry);
  }
  return out;
}

Result<std::vector<std::string>> parse(std::string_view document) {
  // Lines are taken one at a time: reading stops at the closing line, so the body is never
  // looked at.
  size_t pos = 0;
  bool more = true;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (!more) return std::nullopt;
    size_t lf = document.find('\n', pos);
    if (lf == std::string_view::npos) {
      lf = document.size();
      more = false;
    }
    std::string_view line = document.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;
    return text::trim(line);
  };
  if (next_line() != std::string_view("---")) return std::vector<std::string>();

  std::vector<std::string> items;
  bool block = false;
  while (const auto next = next_line()) {
    const std::string_view line = *next;
    if (line == "---") break;
    if (line.empty() || line.front() == '#') continue;
    if (block && line.size() > 1 && line.starts_with("- ")) {
      std::string_view item = text::trim(line.substr(2));
      items.emplace_back(text::trim(strip_chars(item, "\"'")));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      block = false;
      continue;
    }
    if (fold_key(line.substr(0, colon)) != "fallbackmodels") {
      block = false;
      continue;
    }
    items.clear();
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (value.empty()) {
      block = true;
      continue;
    }
    block = false;
    std::string_view list = strip_chars(value, "[]");
    for (size_t start = 0;;) {
      const size_t comma = list.find(',', start);
      const size_t end = comma == std::string_view::npos ? list.size() : comma;
      std::string piece = unquote(list.substr(start, end - start));
      if (!piece.empty()) items.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return normalize(items);
}

}  // namespace user_subagents::model_fallbacks
