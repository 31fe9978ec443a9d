// Skill records: the public view of one skill (`UserSkillRecord`), the input of the writing
// operations (`UserSkillInput`), and the limits every skill operation shares.
//
// A record is only ever written, never read back: `record_to_json` gives the generic value that
// method answers and configuration sync carry (keys in ascending byte order, like every generic
// value). An input is read with the strict record reader: every member optional, null counting
// as absent, unknown members skipped, a repeated member or a wrong type failing with the
// reader's text.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "capabilities/activation.h"
#include "error.h"

namespace json {
template <class T>
class RecordFields;
}  // namespace json

namespace user_skills {

inline constexpr size_t kMaxDocumentBytes = 131072;
inline constexpr size_t kMaxNameChars = 120;
inline constexpr size_t kMaxDescriptionChars = 400;
inline constexpr size_t kMaxIdBytes = 64;
inline constexpr size_t kMaxSkillsPerLevel = 128;

// Surrounding Unicode white space removed, then at most `max_chars` characters kept (no
// ellipsis). May be empty.
std::string clip(std::string_view text, size_t max_chars);

struct UserSkillRecord {
  std::string id;
  std::string name;
  std::optional<std::string> level;         // "global" or "project"
  std::optional<std::string> project_path;  // normalised; project skills only
  std::optional<std::string> description;
  bool enabled = true;
  activation::ActivationScope scope;
  std::string source = "imported";
  std::string path;  // the document's path, ill-formed UTF-8 replaced by U+FFFD
  uint64_t size_bytes = 0;
  std::string created_at;  // the document's modification time (file_timestamp)
  std::string updated_at;  // the same value
  // The document's path exactly as found on disk (not part of the JSON form).
  std::filesystem::path document;
};

// {id, name, level?, projectPath?, description?, enabled, scope, source, path, sizeBytes,
// createdAt, updatedAt}, absent optional members left out.
nlohmann::json record_to_json(const UserSkillRecord& record);

struct UserSkillInput {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> level;
  std::optional<std::string> project_path;
  std::optional<std::string> description;
  std::optional<std::string> body;
  std::optional<bool> enabled;
  std::optional<activation::ActivationScope> scope;  // read, used by no skill operation
  std::optional<std::string> mode;                   // import: "copy" / "symlink" / "link"
  std::optional<std::string> shape;                  // create and import: file or folder layout
};

const json::RecordFields<UserSkillInput>& json_record_fields(const UserSkillInput*);

// Reads an input from a parsed value (failures carry the reader's text, without position).
Result<UserSkillInput> read_skill_input(const nlohmann::json& value);

}  // namespace user_skills
