// The system search program for the Grep tool: runs `rg` with the same ignore and sensitive-file
// rules as the in-process walk and turns its JSON messages into the Grep search outcome.
//
// Environment, read on every call: QUOR_AGENT_DISABLE_RG set (to anything, empty included)
// turns the program off; QUOR_AGENT_RG names the program (when it is not a regular file the
// program is not used at all); otherwise `rg` is looked up on the host's PATH, then the user's
// login-shell PATH.
//
// Arguments: --json --no-config --hidden, --max-count (head limit + 1 in content mode, 1 for
// filesWithMatches, none for count), -i, --no-ignore-parent in explicit mode, the ignore rules'
// arguments (tools/ignore/ignore_rules.h rg_args), --glob <include>, -e <pattern>, --
// <search root>. It runs in the base folder in a process group of its own, standard input and
// error on the null device.
//
// Bounds: at most 8 MiB of output is read; then the program is killed and the outcome marked
// truncated. The program is also killed when it has run kRgTimeLimit or when `abandoned` fires
// (the requester gave up); the hits read until then are used, marked truncated, with no second
// search in-process. The program is always reaped before the call returns.
//
// Outcome: none (the caller searches in-process) when the program is off, missing, cannot
// start, its output cannot be read, or it ends with a status other than 0 (matches) or 1 (none)
// or by a signal outside the bounds above (an 8 MiB cut included).
//
// Thread safety: no shared state; each call has its own child process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/grep/grep_tool.h"

namespace tools::grep_rg {

inline constexpr std::string_view kDisableEnv = "QUOR_AGENT_DISABLE_RG";
inline constexpr std::string_view kProgramEnv = "QUOR_AGENT_RG";
inline constexpr size_t kOutputCap = 8388608;
inline constexpr std::chrono::seconds kRgTimeLimit{120};

struct Hit {
  uint64_t line = 0;
  std::string text;
  bool cut = false;
};

struct FileHits {
  std::vector<Hit> hits;  // in the order the program reported them
  timespec modified{};    // the Unix epoch when unreadable
};

// Keyed by full path.
using HitMap = std::map<std::string, FileHits>;

// The program to run, or none (see above).
std::optional<std::string> choose_program();

// The argument list for `request`.
std::vector<std::string> rg_arguments(const GrepRequest& request);

// One output line into `map`: only "match" messages with a text path count; relative paths are
// joined onto `search_root`; sensitive paths are skipped; line text without its line end, cut
// to 16,384 characters. A line given as bytes is decoded, ill-formed UTF-8 replaced.
// `last`, when given, carries the file of the previous line from call to call (the program
// writes a file's matches together), so that a file's later matches skip its look-ups.
struct LastFile {
  bool valid = false;
  std::string path;                  // as the message gave it
  FileHits* file = nullptr;          // in the map; none when the path is sensitive
  const std::string* key = nullptr;  // the file's full path (its key in the map)
};
void consume_rg_line(std::string_view line, const std::filesystem::path& search_root, HitMap& map,
                     LastFile* last = nullptr);

// The map, newest file first, into the search outcome.
GrepOutcome build_result(const GrepRequest& request, HitMap map, bool truncated);

// `found`, when given, is called on the calling thread with the full path of each file with a
// match as the program reports it (a file may come more than once), so that work on the files
// can start while the program runs.
std::optional<GrepOutcome> try_system_rg(const GrepRequest& request, std::stop_token abandoned = {},
                                         std::chrono::milliseconds time_limit = kRgTimeLimit,
                                         const std::function<void(const std::string&)>& found = {});

}  // namespace tools::grep_rg
