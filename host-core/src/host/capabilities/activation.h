// Activation scopes: in which projects a capability or plug-in is active.
//
// JSON form: {"mode": "global" | "projects", "projects": [<path>, ...]}. The reader requires
// `mode` (exact, case-sensitive), takes `projects` as a list of strings (empty when missing) and
// skips unknown members; it neither checks nor normalises the list. The writer emits exactly
// `mode` then `projects`.
//
// All functions are pure and safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace json {
template <class T>
class RecordFields;
}  // namespace json

namespace activation {

enum class ActivationMode { kGlobal, kProjects };

std::string_view mode_text(ActivationMode mode);

struct ActivationScope {
  ActivationMode mode = ActivationMode::kGlobal;
  std::vector<std::string> projects;

  // A new scope: mode unchanged; each project trimmed, blank ones dropped, backslashes turned
  // into slashes and trailing slashes removed as in normalize_project_path; an entry equal to an
  // earlier one after full Unicode lower-casing is dropped (the first keeps its letter case).
  ActivationScope normalized() const;

  friend bool operator==(const ActivationScope&, const ActivationScope&) = default;
};

// The record description, so records holding a scope can read it as a nested field.
const json::RecordFields<ActivationScope>& json_record_fields(const ActivationScope*);

// Reads a scope from a JSON value (failures carry the record reader's texts, without position).
Result<ActivationScope> read_scope(const nlohmann::json& value);
// Reads a scope from JSON text (failures end with " at line L column C").
Result<ActivationScope> read_scope_text(std::string_view text);

// The JSON value (a generic value: its keys come out sorted, which is also mode, projects).
nlohmann::json scope_to_json(const ActivationScope& scope);
// The record text, compact, `mode` first.
std::string scope_to_text(const ActivationScope& scope);

}  // namespace activation
