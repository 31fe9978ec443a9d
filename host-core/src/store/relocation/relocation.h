// The data relocation command: `velt-host-core --relocate-data <old-root> <copied-root>`.
//
// After a data root has been copied somewhere else, the copy still holds absolute paths that
// point into the old folder: in the database, in the key-value settings, in transcripts and
// in-flight side files, in the capability enable-state files and in the plug-in registry. This
// command rewrites, inside the copy only, every such path that lies under the old root so that
// it points to the same place under the copied root. The old root is only read (its canonical
// path is taken); nothing outside the copied root is written, and a file or folder that is a
// symbolic link is refused rather than followed.
//
// Each file is replaced through a fresh sibling temporary file that is forced to the device and
// renamed over it, and only when something in it changed; a file without a path to move is left
// byte for byte. The database changes run in one transaction. The steps run in a fixed order
// (sessions folder, outbox, capability files, plug-in registry, database) and the first error
// ends the command: a failed file keeps its old content, a failed database step rolls back, and
// what earlier steps rewrote stays rewritten. Running the command again after fixing the cause
// is safe: paths already moved no longer lie under the old root.
//
// Thread safety: none needed; the command runs alone, before the process sets up anything else,
// and keeps no state between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace data_relocation {

enum class Outcome {
  kNotThisMode,  // the first argument after the program name is not "--relocate-data"
  kDone,         // the relocation ran to its end
};

// Entry of the relocation mode. `args` is the whole command line, program name first.
// Not this mode when there is no argument after the program name or the first one is not
// exactly "--relocate-data". Otherwise checks the arguments and runs every step:
//   wrong count:                 "usage: velt-host-core --relocate-data <old-root> <copied-root>"
//   a root not absolute:         "relocation roots must be absolute"
//   a root missing:              "relocation roots must exist"
//   one inside the other:        "relocation roots must be disjoint" (after resolving links)
// and the first error of a step (see the step functions below).
Result<Outcome> run_cli(const std::vector<std::string>& args);

// Looks at the path itself, never following a symbolic link. Missing: false; a regular file
// (a folder) : true; anything else, a link included: "relocation metadata is not a regular
// file" ("relocation metadata directory is not a regular directory"); any other failure of the
// lookup: the operating system's error.
Result<bool> regular_file(const std::filesystem::path& path);
Result<bool> regular_directory(const std::filesystem::path& path);

// The two roots of one run.
class Roots {
 public:
  // `old_root` and `copied_root` as given on the command line, `old_canonical` the old root
  // with every symbolic link resolved.
  Roots(std::string old_root, std::string old_canonical, std::string copied_root);

  const std::string& old_root() const { return old_root_; }
  const std::string& old_canonical() const { return old_canonical_; }
  const std::string& copied_root() const { return copied_root_; }

  // The path under the copied root for an absolute path `p` under the old root (as given, or
  // its canonical form), compared by whole components. None for a relative path, a path with a
  // ".." component, or one outside the old root. The old root itself maps to the copied root
  // followed by "/". Bytes that are not UTF-8 come back as U+FFFD.
  std::optional<std::string> remap(std::string_view p) const;

  // A string that `remap` maps is replaced; returns whether it was.
  bool string(nlohmann::json& v) const;

  // Rewrites the path values of a JSON value in place, by key: a string under a path key is
  // remapped, the strings of a list under a path-list key are remapped, values under opaque
  // keys (texts, prompts, commands, environments) are left alone, everything else is walked.
  // Returns whether any string was replaced.
  bool structured(nlohmann::json& v) const;

 private:
  std::string old_root_;
  std::string old_canonical_;
  std::string copied_root_;
};

// A change to a parsed JSON file; returns whether it changed anything.
using JsonTransform = std::function<bool(const Roots&, nlohmann::json&)>;

// `Roots::structured` as a transform.
bool structured_rule(const Roots& roots, nlohmann::json& v);
// The plug-in registry rule: in a top-level list, the `path` string of every object whose
// `source` is "marketplace" or "installed" is remapped; nothing else is touched.
bool plugin_registry_rule(const Roots& roots, nlohmann::json& v);

// The sibling temporary file for `target`: its name with the last extension replaced by
// "relocate-" and a new random UUID (`abc.jsonl` -> `abc.relocate-<uuid>`).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Rewrites one JSON file: nothing when it does not exist; parse failure: context
// "parse relocation metadata"; when `transform` changed the value the file is replaced by its
// compact form (keys in ascending byte order, no final newline), else left untouched.
Status rewrite_json(const std::filesystem::path& path, const Roots& roots,
                    const JsonTransform& transform);

// Rewrites one transcript (JSON Lines) with `Roots::structured` line by line. Unchanged lines
// keep their bytes; a changed line becomes compact JSON with sorted keys, keeping its newline.
// A line that does not parse and ends with a newline fails with context
// "parse relocation transcript"; an unterminated last line that does not parse is copied.
// The file is replaced only when a line changed.
Status rewrite_transcript(const std::filesystem::path& path, const Roots& roots);

// The identity of a capability, kept as compact JSON text in the keys of the capability
// enable-state files.
struct CapabilityIdentity {
  std::string kind;
  std::string level;
  std::string id;
  std::optional<std::string> project_path;  // absent or null for a global capability
};

// Reads a key text as an identity: an object with the string members `kind`, `level`, `id`
// and optionally `project_path` (string or null), and no other member. None otherwise.
std::optional<CapabilityIdentity> read_capability_identity(std::string_view text);
// The key text: compact JSON with `kind`, `level`, `id`, `project_path` in this order, least
// escaping; `project_path` is left out when absent. The capability enable-state stores write
// their keys with this same function, so a relocated key is found by their lookups.
std::string capability_identity_key(const CapabilityIdentity& identity);

// Rewrites the keys of one capability enable-state file whose identity has a project path
// under the old root. Errors: context "parse relocation capability metadata"; "invalid
// relocation capability metadata" (no object `values`); "relocated capability identity
// conflicts with an existing identity".
Status rewrite_capability_file(const std::filesystem::path& path, const Roots& roots);

// True when `table` has a column named `column` ("PRAGMA table_info"); a missing table gives
// false. `table` must be a plain identifier.
Result<bool> column_exists(db::Connection& conn, std::string_view table, std::string_view column);

// Rewrites the paths held in the copied root's `tarn.sqlite` (project and artifact paths, turn
// queue attachments, scheduled task configurations, settings and per-project keys) in one
// transaction, then truncates the write-ahead log ("relocated database checkpoint is busy"
// when it cannot). No database file is not an error. Opens a bare connection: no schema
// upgrade or maintenance runs on the copy.
Status relocate_database(const Roots& roots);

// Every step in order on the copied root of `roots`.
Status relocate(const Roots& roots);

}  // namespace data_relocation
