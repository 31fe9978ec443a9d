#include "capabilities/subagents/documents.h"

#include <algorithm>

#include "capabilities/front_matter.h"
#include "capabilities/directories.h"
#include "capabilities/identifiers.h"
#include "capabilities/levels.h"
#include "capabilities/subagents/model_fallbacks.h"
#include "text/case.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace user_subagents {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

void append_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(items[i]);
  }
  out.append("]\n");
}

std::optional<std::string_view> value_of(const ac::FrontMatter& fm, const char* key) {
  auto it = fm.values.find(key);
  if (it == fm.values.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

std::string render_document(const UserSubagentRecord& r, std::string_view body) {
  std::string out = "---\nname: ";
  out.append(r.name);
  out.append("\ndescription: ");
  for (char c : r.description) out.push_back(c == '\n' ? ' ' : c);
  out.append("\ntools: ");
  if (r.tools.size() == 1 && text::equals_ignore_ascii_case(r.tools.front(), "inherit"))
    out.append("inherit\n");
  else
    append_list(out, r.tools);
  if (r.model) out.append("model: ").append(*r.model).push_back('\n');
  if (!r.fallback_models.empty()) {
    out.append("fallbackModels: ");
    append_list(out, r.fallback_models);
  }
  if (r.thinking_level) out.append("thinkingLevel: ").append(*r.thinking_level).push_back('\n');
  if (r.max_tokens) out.append("maxTokens: ").append(std::to_string(*r.max_tokens)).push_back('\n');
  out.append("---\n\n");
  out.append(text::trim(body));
  out.push_back('\n');
  return out;
}

std::string default_body(std::string_view id) {
  std::string out =
      "Do the work the task names and report only what the parent needs. Start with the first "
      "concrete step for `";
  out.append(id);
  out.append("`.\n");
  return out;
}

std::vector<std::string> normalize_tools(const std::optional<std::vector<std::string>>& tools) {
  static const std::vector<std::string> kDefault = {"Read", "Glob", "Grep"};
  const std::vector<std::string>& input = tools && !tools->empty() ? *tools : kDefault;
  bool inherit = false;
  std::vector<std::string> out;
  for (const auto& raw : input) {
    const std::string_view entry = text::trim(raw);
    if (text::equals_ignore_ascii_case(entry, "inherit")) {
      inherit = true;
      continue;
    }
    for (std::string_view known : kKnownTools) {
      if (!text::equals_ignore_ascii_case(entry, known)) continue;
      bool seen = false;
      for (const auto& t : out) seen = seen || t == known;
      if (!seen) out.emplace_back(known);
      break;
    }
  }
  if (inherit) out.insert(out.begin(), "inherit");
  return out;
}

Result<std::optional<std::string>> normalize_model(const std::optional<std::string_view>& model) {
  if (!model || text::is_blank(*model)) return std::optional<std::string>();
  const std::string_view m = text::trim(*model);
  const size_t slash = m.find('/');
  // A control character could end the document's line early and write keys of its own.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == m.size() ||
      model_fallbacks::has_control_char(m))
    return fail("SUBAGENT_INVALID", "`model` must be written as provider/model");
  return std::optional<std::string>(std::string(m));
}

std::optional<std::string> normalize_thinking(const std::optional<std::string_view>& level) {
  if (!level) return std::nullopt;
  std::string lower = text::to_lower(text::trim(*level));
  for (std::string_view known : kThinkingLevels)
    if (lower == known) return lower;
  return std::nullopt;
}

std::string clip(std::string_view value) {
  return std::string(text::clip_chars(text::trim(value), kMaxDescriptionChars));
}

std::optional<uint32_t> parse_max_tokens(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(n, kMaxTokensLimit));
}

std::optional<UserSubagentRecord> parse_record(const fs::path& path, std::string_view document,
                                               const ac::CapabilityState& store,
                                               std::optional<std::string> timestamp,
                                               std::string* body) {
  ac::FrontMatter fm = ac::parse_front_matter(document);
  if (text::is_blank(fm.body)) return std::nullopt;
  const std::string stem = path.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::nullopt;

  const auto name = value_of(fm, "name");
  std::string id = ac::slugify(name ? *name : std::string_view(stem), kMaxIdChars);
  if (id.empty()) return std::nullopt;

  const auto described = value_of(fm, "description");
  if (!described) return std::nullopt;
  std::string description = clip(*described);
  if (description.empty()) return std::nullopt;

  std::optional<std::vector<std::string>> listed;
  if (const auto tools = value_of(fm, "tools")) {
    std::string_view v = *tools;
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
    listed.emplace();
    for (size_t start = 0;;) {
      const size_t comma = v.find(',', start);
      const size_t end = comma == std::string_view::npos ? v.size() : comma;
      listed->emplace_back(text::trim(v.substr(start, end - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::vector<std::string> tools = normalize_tools(listed);
  if (tools.empty()) return std::nullopt;

  auto fallbacks = model_fallbacks::parse(document);
  if (!fallbacks) return std::nullopt;

  UserSubagentRecord r;
  // Most folders have no switched-off subagent: skip building the lookup key then.
  r.enabled = store.values().empty() ||
              store.enabled("subagents", ac::CapabilityLevel::kGlobal, id, std::nullopt);
  r.created_at = timestamp ? std::move(*timestamp) : ac::file_timestamp(path);
  r.updated_at = r.created_at;
  if (const auto v = value_of(fm, "maxtokens")) r.max_tokens = parse_max_tokens(*v);
  if (const auto v = value_of(fm, "model")) r.model = std::string(*v);
  r.fallback_models = std::move(*fallbacks);
  r.thinking_level = normalize_thinking(value_of(fm, "thinkinglevel"));
  r.name = id;
  r.id = std::move(id);
  r.level = std::string(ac::level_text(ac::CapabilityLevel::kGlobal));
  r.description = std::move(description);
  r.tools = std::move(tools);
  r.path = text::to_utf8_lossy(path.native());
  r.size_bytes = document.size();
  r.document = path;
  if (body) *body = std::move(fm.body);
  return r;
}

}  // namespace user_subagents
