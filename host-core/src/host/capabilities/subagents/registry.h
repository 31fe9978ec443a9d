// The subagent registry: the user's subagents as Markdown documents (documents.h) in the
// `subagents` folder of the global capability directory, with their enable state kept apart
// (kind "subagents"), and the on/off switch of the client's built-in subagents (kind
// "subagent-builtins"), which have no document here and are known only by a handle.
//
// Subagents exist at the global level only: a project path never narrows or widens anything,
// and a subagent's scope is always mode global with no projects.
//
// Identity: a subagent's identifier is the slug (at most 40 characters) of its document's
// `name`, or of the file stem when there is none; the record's name equals it. The first
// document in path order holding an identifier wins; later ones are not listed.
//
// The registry keeps no index or cache: each operation lists and reads the folder again, so
// documents edited by hand are seen at once. A listing that worked prunes the enable entries of
// subagents that have gone (so a repaired or re-created document comes back enabled); a folder
// that exists but cannot be listed prunes nothing. The built-in store is never pruned.
//
// Errors are texts: "SUBAGENT_INVALID: …" for refused input and documents, the enable-state
// store's save errors unchanged, and file-system failures without a code word.
//
// Thread safety: none of its own. The registry lives in the application state and every
// operation runs under the state lock; other programs may change the folder at any time and
// each operation sees what its own listing found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.h"
#include "capabilities/enable_state.h"
#include "capabilities/subagents/records.h"
#include "error.h"

namespace user_subagents {

// A subagent's document as read: the record and the body after the front matter (trimmed).
struct SubagentDocument {
  UserSubagentRecord record;
  std::string body;
};

class UserSubagentRegistry {
 public:
  UserSubagentRegistry(agent_capabilities::CapabilityState subagents,
                       agent_capabilities::CapabilityState builtins);

  agent_capabilities::CapabilityState& state() { return state_; }
  const agent_capabilities::CapabilityState& state() const { return state_; }
  agent_capabilities::CapabilityState& builtins() { return builtins_; }
  const agent_capabilities::CapabilityState& builtins() const { return builtins_; }

  // ---- Reading and enable state (registry.cpp) ----

  // Every listed subagent, sorted stably by name bytes. Files with the extension md (any ASCII
  // case) are read in path order; unreadable, non-UTF-8, larger than 32768 bytes, invalid
  // (documents.h) and repeated identifiers are skipped silently. A missing or unreadable
  // folder lists nothing. Fails only with the enable-state save of the prune.
  Result<std::vector<UserSubagentRecord>> scan();

  // The same listing with each subagent's body, taken from the read that listed it: what a
  // caller that needs every body reads once per document instead of twice. Fails as scan.
  Result<std::vector<SubagentDocument>> scan_documents();

  // The listed subagent with exactly this identifier (bytes), or none. Prunes as scan does.
  Result<std::optional<UserSubagentRecord>> find(std::string_view id);

  // The record and its body; none for an unknown identifier. A document grown past the limit
  // since the listing: "SUBAGENT_INVALID: document exceeds 32768 bytes"; a failed read gives
  // the file system's error.
  Result<std::optional<SubagentDocument>> read(std::string_view id);

  // The same for a record that scan() has just given, without listing the folder again (a
  // caller going through every subagent would otherwise list it once per subagent). None when
  // the document has gone since; the other failures as read's.
  Result<std::optional<SubagentDocument>> read_listed(const UserSubagentRecord& record);

  // The enabled subagents in scan order. The project path is accepted and not used.
  Result<std::vector<UserSubagentRecord>> active_for(const std::optional<std::string>& project);

  // Switches the subagent on or off; the record as it reads afterwards, or none (nothing
  // changed) for an unknown identifier.
  Result<std::optional<UserSubagentRecord>> set_enabled(std::string_view id, bool enabled);

  // Stores nothing: a subagent's scope is always global. The record unchanged, or none.
  Result<std::optional<UserSubagentRecord>> set_scope(std::string_view id,
                                                      const activation::ActivationScope& scope);

  // Switches a built-in subagent by its handle, stored as its slug (which is returned); the
  // host keeps no list of built-ins, so any handle with a non-empty slug is stored. Fails with
  //   SUBAGENT_INVALID: a builtin handle is required
  // or the state file's save error.
  Result<std::string> set_builtin_enabled(std::string_view handle, bool enabled);

  // The handles stored as switched off, ascending by bytes. Cannot fail.
  std::vector<std::string> disabled_builtins() const;

  // ---- Writing (writes.cpp) ----

  // Writes `<id>.md` for a new subagent and returns its record as the folder lists it. The
  // identifier is the slug of a non-blank `id`, else of `name`. Refusals, checked before
  // anything is written, in this order:
  //   SUBAGENT_INVALID: name is required
  //   SUBAGENT_INVALID: description is required
  //   SUBAGENT_INVALID: a subagent named "<id>" already exists   (also when `<id>.md` holds
  //                                                                another listed subagent)
  //   SUBAGENT_INVALID: at most 64 subagents
  //   SUBAGENT_INVALID: grant at least one known tool
  //   the model and fallback texts of normalize_model and model_fallbacks
  //   SUBAGENT_INVALID: document exceeds 32768 bytes
  // then the folder's creation ("create <dir>" over the error), the write ("write <path>" over
  // the error), the enable-state save (only for a subagent created switched off; the file
  // stays), and "SUBAGENT_INVALID: created subagent was not found" when the written document
  // does not list (a blank body; the file stays).
  Result<UserSubagentRecord> create(const UserSubagentInput& input);

  // Rewrites the found subagent with the fields the input holds; none (input unread) for an
  // unknown identifier. A non-blank `name` with a different slug renames the document to
  // `<new id>.md`, carrying the enable switch. Refusals come before anything is written: as
  // for create (not the limit), plus
  //   SUBAGENT_INVALID: updated subagent would not be listed
  // for a result the folder would not list (a blank body, say). Then the write (the file
  // system's error as it is), the enable state (saved before the old document of a rename is
  // deleted), and the delete of the old document, whose failure is returned (both documents
  // then list).
  Result<std::optional<UserSubagentRecord>> update(std::string_view id,
                                                   const UserSubagentInput& input);

  // Deletes the found subagent's document (a link itself, never its target) and prunes its
  // enable entry, so a later subagent of that identifier starts enabled. False for an unknown
  // identifier; a failed delete is returned as "remove <path>" over the error (a document
  // already gone counts as removed).
  Result<bool> remove(std::string_view id);

 private:
  // The record with its body, read from its document.
  Result<std::optional<SubagentDocument>> document_of(UserSubagentRecord record);

  // scan() and scan_documents(): bodies are kept only when asked for.
  Result<std::vector<SubagentDocument>> list(bool with_bodies);

  agent_capabilities::CapabilityState state_;
  agent_capabilities::CapabilityState builtins_;
};

}  // namespace user_subagents
