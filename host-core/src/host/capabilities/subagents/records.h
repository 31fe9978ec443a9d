// Subagent records: the public view of one subagent (`UserSubagentRecord`), the input of the
// writing operations (`UserSubagentInput`), and the limits every subagent operation shares.
//
// A record is only ever written, never read back: `record_to_json` gives the generic value that
// method answers and configuration sync carry (keys in ascending byte order, like every generic
// value). An input is read with the strict record reader: every member optional, null counting
// as absent, unknown members skipped; a repeated member, a wrong type, a list element that is not
// a text, or a `maxTokens` that is negative, fractional or above 4294967295 fails with the
// reader's text.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capabilities/activation.h"
#include "error.h"

namespace json {
template <class T>
class RecordFields;
}  // namespace json

namespace user_subagents {

inline constexpr size_t kMaxDocumentBytes = 32768;
inline constexpr size_t kMaxSubagents = 64;
inline constexpr size_t kMaxIdChars = 40;
inline constexpr size_t kMaxDescriptionChars = 400;
inline constexpr uint32_t kMaxTokensLimit = 200000;

struct UserSubagentRecord {
  std::string id;
  std::string name;                  // always equal to `id`
  std::optional<std::string> level;  // "global" for every user subagent
  std::string description;
  bool enabled = true;
  activation::ActivationScope scope;  // always mode global, no projects
  std::vector<std::string> tools;
  std::optional<std::string> model;
  std::vector<std::string> fallback_models;
  std::optional<std::string> thinking_level;
  std::optional<uint32_t> max_tokens;
  std::string path;  // the document's path, ill-formed UTF-8 replaced by U+FFFD
  uint64_t size_bytes = 0;
  std::string created_at;  // the document's modification time (file_timestamp form)
  std::string updated_at;  // the same value
  // The document's path exactly as found on disk (not part of the JSON form).
  std::filesystem::path document;
};

// {id, name, level?, description, enabled, scope, tools, model?, fallbackModels (left out when
// empty), thinkingLevel?, maxTokens?, path, sizeBytes, createdAt, updatedAt}.
nlohmann::json record_to_json(const UserSubagentRecord& record);

// The same without the members that describe this device's copy of the document (path,
// sizeBytes, createdAt, updatedAt): the form configuration sync carries, built without making
// those members only to drop them again.
nlohmann::json record_to_portable_json(const UserSubagentRecord& record);
// The same moving the record's texts and lists into the value (the record keeps its id and
// name, which the value copies).
nlohmann::json record_to_portable_json(UserSubagentRecord&& record);

struct UserSubagentInput {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> body{};
  std::optional<std::vector<std::string>> tools{};
  std::optional<std::string> model{};
  std::optional<std::vector<std::string>> fallback_models{};
  std::optional<std::string> thinking_level{};
  std::optional<uint32_t> max_tokens{};
  std::optional<bool> enabled{};
  std::optional<activation::ActivationScope> scope{};  // read, used by no subagent operation
};

const json::RecordFields<UserSubagentInput>& json_record_fields(const UserSubagentInput*);

// Reads an input from a parsed value (failures carry the reader's text, without position).
Result<UserSubagentInput> read_subagent_input(const nlohmann::json& value);

}  // namespace user_subagents
