#include "capabilities/skills/documents.h"

#include "text/case.h"
#include "text/whitespace.h"

namespace user_skills {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

std::string_view strip_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string render_document(std::string_view name, const std::optional<std::string>& description,
                            std::string_view body) {
  std::string out = "---\nname: " + one_line(name) + "\n";
  if (description && !text::is_blank(*description))
    out += "description: " + one_line(*description) + "\n";
  out += "---\n\n";
  out += text::trim(body);
  out += "\n";
  return out;
}

std::string default_body(std::string_view name) {
  return "# " + std::string(name) +
         "\n\nDescribe the steps the agent should follow when this skill applies.";
}

std::filesystem::path skill_document_path(const std::filesystem::path& skills_dir,
                                          std::string_view id, bool folder) {
  if (folder) return skills_dir / std::string(id) / "SKILL.md";
  return skills_dir / (std::string(id) + ".md");
}

bool is_skill_document_name(std::string_view file_name) {
  return text::equals_ignore_ascii_case(file_name, "SKILL.md");
}

std::string with_fresh_frontmatter(std::string_view prefix, std::string_view text,
                                   std::string_view name) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  std::string out(prefix);
  out += "---\nname: ";
  out += name;
  out += "\n---\n\n";
  out += text;
  return out;
}

std::string rewrite_document_name(std::string_view document, std::string_view name) {
  std::string clean(name);
  for (char& c : clean)
    if (c == '\n' || c == '\r') c = ' ';

  std::string_view prefix;
  std::string_view rest = document;
  if (rest.starts_with(kBom)) {
    prefix = rest.substr(0, kBom.size());
    rest.remove_prefix(kBom.size());
  }
  const size_t first_lf = rest.find('\n');
  if (first_lf == std::string_view::npos ||
      text::trim(strip_trailing(rest.substr(0, first_lf), "\r")) != "---")
    return with_fresh_frontmatter(prefix, rest, clean);

  std::string out(prefix);
  out += "---\n";
  bool named = false;
  for (size_t pos = first_lf + 1; pos < rest.size();) {
    const size_t lf = rest.find('\n', pos);
    const size_t next = lf == std::string_view::npos ? rest.size() : lf + 1;
    const std::string_view line = rest.substr(pos, next - pos);  // with its line feed
    pos = next;
    if (text::trim(strip_trailing(line, "\r\n")) == "---") {
      if (!named) out += "name: " + clean + "\n";
      out += rest.substr(next - line.size());
      return out;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      out += line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::equals_ignore_ascii_case(text::trim(line.substr(0, colon)), "name")) {
      if (!named) out += "name: " + clean + "\n";
      named = true;
      continue;
    }
    out += line;
  }
  return with_fresh_frontmatter(prefix, rest, clean);
}

}  // namespace user_skills
