// Change review: every Write or Edit of a file inside the session's workspace is recorded so the
// desktop can show its diff and undo it later.
//
// On disk, under the data root:
//   review-changes/<session id>/<snapshot id>/before          the file before the change (only
//                                                              for a regular file of at most
//                                                              16 MiB whose copy succeeded)
//   review-changes/<session id>/<snapshot id>/meta.json       SnapshotMeta, written when the
//                                                              change is finalised, rewritten on
//                                                              rollback
//   review-changes/<session id>/<snapshot id>/meta.json.tmp   only while meta.json is replaced
// meta.json is a pretty JSON object (two-space indent, no final newline), keys in this order:
// version (1), sessionId, messageId (the tool call id), path (relative to the workspace, "/"
// separators), operation ("write" | "edit"; "delete" is read too), beforeExists, beforeHash
// (absent when none), afterExists, afterHash (absent when none), reversible, state ("active" |
// "rolledBack"), root (the absolute workspace the change was made in; absent in older files,
// which roll back against the session's workspace). Hashes are lower-case hex SHA-256.
//
// Durability: the snapshot folder (with the entries of the folders made for it) and `before` are
// forced to the device before the tool changes the target (owed before the request's change:
// platform::owe_before_change, forced in one round with the tool's new file; outside a request
// at once), and meta.json is forced (file and folder) before the call's answer, so an acknowledged reversible change stays reversible after
// a power loss. A rollback checks `before` against beforeHash and refuses a copy that differs or
// cannot be read, leaving the file untouched; it has the restored file (and its folder) on the
// device before it puts the "rolledBack" meta.json in place, itself forced before its rename, so
// that a power loss during a rollback never leaves a change marked rolled back whose file still
// holds it, nor a meta.json that cannot be read.
//
// A snapshot goes prepared (folder, maybe `before`) -> active (meta.json) -> rolled back
// (final), or is discarded (folder removed) after a failed tool call or finalisation. A change
// that can no longer be undone safely is an outcome ("unavailable", "conflict"), not an error.
//
// Every id that forms a path is checked each time (ASCII letters, digits, "-", "_"; the
// snapshot id before the session id): "invalid snapshot id", "invalid session id".
//
// Thread safety: no shared state. prepare/finalize/discard run on the tool call's request with
// the state lock released (each call has its own snapshot folder); rollback runs under the state
// lock, so two rollbacks never overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "platform/file.h"
#include "turn/review_diff.h"

namespace review {

inline constexpr uint64_t kMaxBeforeBytes = 16'777'216;
inline constexpr uint64_t kMaxDiffBytes = 524'288;
inline constexpr size_t kMaxDiffLines = 4'000;

// <data root>/review-changes/<session id>, or "invalid session id".
Result<std::filesystem::path> session_review_dir(const std::filesystem::path& data_root,
                                                 std::string_view session_id);
// <session review folder>/<snapshot id>, or "invalid snapshot id" / "invalid session id".
Result<std::filesystem::path> snapshot_dir(const std::filesystem::path& data_root,
                                           std::string_view session_id,
                                           std::string_view snapshot_id);

// A change in progress, made by prepare_change and consumed by finalize_change or
// discard_change.
struct PendingChange {
  std::filesystem::path snapshot_dir;
  std::filesystem::path before_path;  // snapshot_dir / "before"
  std::filesystem::path target;       // resolved absolute path of the file
  std::string session_id;
  std::string message_id;  // the tool call id
  std::string snapshot_id;
  std::string display_path;  // relative to the workspace, "/" separators
  std::optional<std::string> before_hash;
  bool before_exists = false;  // the target was a regular file before the call
  bool before_saved = false;   // `before` was written
  bool is_edit = false;        // Edit rather than Write
  std::string root;            // the workspace the call ran in, as text
};

struct SnapshotMeta {
  int64_t version = 1;
  std::string session_id;
  std::string message_id;
  std::string path;
  std::string operation;  // "write", "edit" or "delete"
  bool before_exists = false;
  std::optional<std::string> before_hash{};
  bool after_exists = false;
  std::optional<std::string> after_hash{};
  bool reversible = false;
  std::string state;  // "active" or "rolledBack"
  std::optional<std::string> root{};
};

// What the desktop receives for a finalised change (written as a generic value, keys sorted).
struct ReviewChange {
  std::string snapshot_id;
  std::string message_id;
  std::string path;
  std::string operation;  // "write" or "edit"
  std::string status;     // "added", "modified" or "deleted"
  std::string state = "active";
  uint64_t additions = 0;
  uint64_t deletions = 0;
  std::vector<DiffHunk> hunks;
  bool binary = false;     // written only when true
  bool truncated = false;  // written only when true
  bool reversible = false;

  nlohmann::json to_json() const;
};

struct RollbackOutcome {
  std::string status;  // "conflict", "rolledBack", "unavailable" or "alreadyRolledBack"
  std::string snapshot_id;
  std::string message_id;
  std::string path;
  // Not sent: the folder the path belongs to (the change's recorded root, else the workspace
  // given; none when neither), for the caller's invalidation of what it remembers about the
  // file. Set for every outcome but a snapshot that cannot be read.
  std::optional<std::filesystem::path> root;

  nlohmann::json to_json() const;
};

// Starts reviewing a Write or Edit call: none for any other tool, without a workspace, without
// a string `path` argument, or for a path that does not resolve inside the workspace (scratch
// and outside paths are never reviewed). Otherwise makes the snapshot folder and copies the
// file (hashing the same bytes as they are copied). Errors: the ids, making the folder.
Result<std::optional<PendingChange>> prepare_change(
    const std::filesystem::path& data_root, std::string_view session_id,
    std::string_view tool_call_id, const std::optional<std::filesystem::path>& workspace,
    const std::optional<std::filesystem::path>& scratch, std::string_view tool_name,
    const nlohmann::json& args);

// After a successful call: hashes the new file, diffs old against new and writes meta.json.
// Errors: hashing the new file, writing meta.json.
Result<ReviewChange> finalize_change(const PendingChange& change);

// Removes the snapshot folder; failures are ignored.
void discard_change(const PendingChange& change);

// Undoes one change when the file is still as the change left it. Errors (the outermost text):
// the ids, "review snapshot not found: <id>", "review snapshot <id> cannot be read" over the
// meta.json parse error, "review snapshot does not belong to this session", "review snapshot
// <id> cannot be rolled back: <why>; <path> was left untouched" when the before copy cannot be
// read, no hash was recorded or the copy does not match it, restore_before's errors, "remove
// created file during rollback", a failure writing meta.json (the file is then already
// restored).
Result<RollbackOutcome> rollback_change(const std::filesystem::path& data_root,
                                        std::string_view session_id,
                                        std::string_view snapshot_id,
                                        const std::optional<std::filesystem::path>& workspace);

// Deletes the review folder of every session not in `known_session_ids`. Files lying directly
// in `review-changes`, unreadable entries and every failure are left alone; never fails.
void sweep(const std::filesystem::path& data_root,
           const std::unordered_set<std::string>& known_session_ids);

// Deletes one session's review folder; errors and an invalid id are ignored.
void remove_session(const std::filesystem::path& data_root, const std::string& session_id);

// SHA-256 of the file, read in blocks of 64 KiB. Errors: "open file for review hash: <path>"
// (cause attached), a read error.
Result<std::string> hash_file(const std::filesystem::path& path);

// `target` relative to the workspace (canonical, else as given; the whole target when it lies
// in neither), as text with invalid UTF-8 replaced and "\" turned into "/".
std::string relative_path(const std::filesystem::path& workspace,
                          const std::filesystem::path& target);

// The meta.json text of `meta`, and its reading (strict: every key required but the hashes and
// root, unknown keys ignored, the enumerations exactly their words).
std::string meta_text(const SnapshotMeta& meta);
Result<SnapshotMeta> parse_meta(std::string_view text);

// Replaces `meta_path` through `meta.json.tmp` beside it and a rename, so a reader sees the old
// or the new file, never a torn one. The file and its folder are owed to the request's end;
// with Durability::kDurable the new file is also forced before the rename, so that no power
// loss leaves the name on a file whose content was lost.
Status write_meta(const std::filesystem::path& meta_path, const SnapshotMeta& meta,
                  platform::Durability durability = platform::Durability::kAtomic);

// Puts the before copy back at `target`, making missing parent folders. The target is replaced
// through a synced temporary file and a rename (its permission bits kept; a file with several
// hard links, or one in a folder that refuses a new entry, is rewritten in place), reached
// without following links. Errors: "read review rollback snapshot", "review rollback snapshot
// exceeds the size limit", "restore review rollback snapshot" (causes attached), an error
// making the parent folders.
Status restore_before(const std::filesystem::path& target, const std::filesystem::path& before);

}  // namespace review
