// The skill document format this host writes, and the one edit it makes to documents written
// by others (renaming).
//
// Written form (`render_document`), lines ended by a single line feed, values neither quoted
// nor escaped:
//   ---
//   name: <name, line feeds as blanks>
//   description: <description, line feeds as blanks>      (only when present and not blank)
//   ---
//   <empty line>
//   <body, trimmed>
// No other front-matter keys are written. Carriage returns in name or description stay.
//
// Placement: a file skill is `<id>.md` directly in the skills folder; a folder skill is
// `<id>/SKILL.md`, every other file of that folder being a resource of the skill.
//
// All functions are pure and safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace user_skills {

std::string render_document(std::string_view name, const std::optional<std::string>& description,
                            std::string_view body);

// "# <name>\n\nDescribe the steps the agent should follow when this skill applies."
std::string default_body(std::string_view name);

std::filesystem::path skill_document_path(const std::filesystem::path& skills_dir,
                                          std::string_view id, bool folder);

// True for "SKILL.md" in any ASCII letter case.
bool is_skill_document_name(std::string_view file_name);

// Replaces only the name of a document, leaving every other byte of a document with front
// matter as it was: a leading byte-order mark stays first, the first `name` line (key in any
// ASCII case) is replaced and later ones dropped, and a missing name line is added just before
// the closing line. Line feeds and carriage returns in the name become blanks. A document
// without (closed) front matter gets a fresh block in front of its text.
std::string rewrite_document_name(std::string_view document, std::string_view name);

// prefix, "---\n", "name: <name>\n", "---\n", "\n", then the text without its leading line
// breaks.
std::string with_fresh_frontmatter(std::string_view prefix, std::string_view text,
                                   std::string_view name);

}  // namespace user_skills
