// create and update of the subagent registry.
#include <algorithm>
#include <system_error>

#include "capabilities/front_matter.h"
#include "capabilities/identifiers.h"
#include "capabilities/subagents/documents.h"
#include "capabilities/subagents/internal.h"
#include "capabilities/subagents/model_fallbacks.h"
#include "capabilities/subagents/registry.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/whitespace.h"

namespace user_subagents {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

Error name_taken(std::string_view id) {
  return err("SUBAGENT_INVALID", "a subagent named \"" + std::string(id) + "\" already exists");
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The model fields of a write: from the input where it holds them; for a create (`keep` false)
// an absent field is unset, for an update it keeps the record's value.
Status fill_models(const UserSubagentInput& input, UserSubagentRecord& out, bool keep) {
  if (input.model || !keep) {
    auto model = normalize_model(view_of(input.model));
    if (!model) return fail(std::move(model.error()));
    out.model = std::move(*model);
  }
  if (input.fallback_models || !keep) {
    auto fallbacks =
        model_fallbacks::normalize(input.fallback_models.value_or(std::vector<std::string>()));
    if (!fallbacks) return fail(std::move(fallbacks.error()));
    out.fallback_models = std::move(*fallbacks);
  }
  if (input.thinking_level || !keep)
    out.thinking_level = normalize_thinking(view_of(input.thinking_level));
  if (input.max_tokens || !keep) {
    out.max_tokens.reset();
    if (input.max_tokens && *input.max_tokens > 0)
      out.max_tokens = std::min(*input.max_tokens, kMaxTokensLimit);
  }
  return {};
}

// A document in another listed subagent's file must not be written over.
bool file_of_other(const std::vector<UserSubagentRecord>& records, const fs::path& path,
                   std::string_view self) {
  for (const auto& r : records)
    if (r.id != self && r.document == path) return true;
  return false;
}

}  // namespace

Result<UserSubagentRecord> UserSubagentRegistry::create(const UserSubagentInput& input) {
  std::string id;
  if (input.id && !text::is_blank(*input.id))
    id = ac::slugify(*input.id, kMaxIdChars);
  else if (input.name)
    id = ac::slugify(*input.name, kMaxIdChars);
  if (id.empty()) return fail("SUBAGENT_INVALID", "name is required");

  UserSubagentRecord record;
  record.description = clip(input.description.value_or(""));
  if (record.description.empty()) return fail("SUBAGENT_INVALID", "description is required");

  const fs::path dir = subagents_dir();
  const fs::path path = dir / (id + ".md");
  auto existing = scan();
  if (!existing) return fail(std::move(existing.error()));
  for (const auto& r : *existing)
    if (r.id == id || r.name == id || r.document == path) return fail(name_taken(id));
  if (existing->size() >= kMaxSubagents) return fail("SUBAGENT_INVALID", "at most 64 subagents");

  record.tools = normalize_tools(input.tools);
  if (record.tools.empty()) return fail("SUBAGENT_INVALID", "grant at least one known tool");
  TRY(fill_models(input, record, false));
  const bool enabled = input.enabled.value_or(true);
  record.id = id;
  record.name = id;
  record.level = std::string(ac::level_text(kGlobal));
  record.enabled = enabled;

  const std::string document =
      render_document(record, input.body ? std::string_view(*input.body) : default_body(id));
  if (document.size() > kMaxDocumentBytes)
    return fail("SUBAGENT_INVALID", "document exceeds 32768 bytes");

  // The names of the folders made are owed to the answer with the document's own.
  if (auto made = platform::make_dirs(dir, 0777); !made)
    return fail(platform::os_error("", made.error().os_errno).context("create " + dir.string()));
  if (auto s = platform::save_file(path, document); !s)
    return fail(std::move(s.error()).context("write " + path.string()));

  if (!enabled) {
    if (auto s = state_.set_enabled(kKind, kGlobal, id, std::nullopt, false); !s)
      return fail(std::move(s.error()));
  }
  auto found = find(id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("SUBAGENT_INVALID", "created subagent was not found");
  return std::move(**found);
}

Result<std::optional<UserSubagentRecord>> UserSubagentRegistry::update(
    std::string_view id, const UserSubagentInput& input) {
  auto found = find(id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<UserSubagentRecord>();
  const UserSubagentRecord current = std::move(**found);

  std::string new_id = current.name;
  if (input.name && !text::is_blank(*input.name)) {
    new_id = ac::slugify(*input.name, kMaxIdChars);
    if (new_id.empty()) return fail("SUBAGENT_INVALID", "name is required");
  }
  const fs::path path =
      new_id == current.id ? current.document : subagents_dir() / (new_id + ".md");
  if (new_id != current.name) {
    auto others = scan();
    if (!others) return fail(std::move(others.error()));
    for (const auto& r : *others)
      if (r.id == new_id) return fail(name_taken(new_id));
    if (file_of_other(*others, path, current.id)) return fail(name_taken(new_id));
  }

  UserSubagentRecord record = current;
  if (input.description) record.description = clip(*input.description);
  if (record.description.empty()) return fail("SUBAGENT_INVALID", "description is required");
  record.tools = normalize_tools(input.tools ? input.tools : std::optional(current.tools));
  if (record.tools.empty()) return fail("SUBAGENT_INVALID", "grant at least one known tool");

  auto text = read_document(current.document);
  if (!text) return fail(std::move(text.error()));
  const std::string body = input.body ? *input.body : ac::parse_front_matter(*text).body;
  TRY(fill_models(input, record, true));
  const bool enabled = input.enabled.value_or(current.enabled);
  record.id = new_id;
  record.name = new_id;

  const std::string document = render_document(record, body);
  if (document.size() > kMaxDocumentBytes)
    return fail("SUBAGENT_INVALID", "document exceeds 32768 bytes");
  // Writing a document the folder would not list makes the subagent vanish while its file
  // stays; refuse it while nothing has changed yet.
  if (!parse_record(path, document, state_, std::string()))
    return fail("SUBAGENT_INVALID", "updated subagent would not be listed");

  TRY(platform::save_file(path, document));
  // The switch moves before the old document goes, so a failure in between never leaves the
  // renamed subagent with the wrong switch.
  if (enabled != current.enabled || new_id != current.id) {
    if (auto s = state_.set_enabled(kKind, kGlobal, new_id, std::nullopt, enabled); !s)
      return fail(std::move(s.error()));
  }
  if (path != current.document) {
    if (auto s = platform::remove_file(current.document); !s)
      return fail_text("remove " + current.path + ": " + s.error().message);
    TRY(platform::owe_dir_sync(current.document.parent_path()));
  }
  return find(new_id);
}

}  // namespace user_subagents
