#include "tools/catalog.h"

#include <fmt/core.h>

#include <string_view>

#include "tools/bash_tool.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_tool.h"
#include "tools/hashline/read_window.h"
#include "tools/read_tool.h"
#include "tools/tool_call.h"

namespace tools {
namespace {

using nlohmann::json;

json definition(const RiskOf& risk_of, std::string_view name, std::string description,
                json parameters) {
  json def = json::object();
  def["name"] = name;
  def["description"] = std::move(description);
  def["risk"] = risk_of(name);
  def["parameters"] = std::move(parameters);
  return def;
}

json object_schema(json properties, json required) {
  return json{{"type", "object"}, {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

json typed(std::string_view type) { return json{{"type", type}}; }

json typed(std::string_view type, std::string description) {
  return json{{"type", type}, {"description", std::move(description)}};
}

constexpr size_t kb(size_t bytes) { return bytes / 1024; }

json read_def(const RiskOf& risk_of) {
  json props = json::object();
  props["path"] = typed("string",
                        "Existing regular file only, never a directory; workspace-relative or "
                        "absolute inside the scratch directory");
  props["offset"] = typed("integer", "0-based line to start at (default 0)");
  props["offset"]["minimum"] = 0;
  props["limit"] = typed("integer", fmt::format("Lines to read (default {}, max {})",
                                                kReadDefaultLimit, kReadMaxLimit));
  props["limit"]["minimum"] = 1;
  return definition(
      risk_of,
      "Read",
      fmt::format(
          "Read a window of an existing regular text file inside the workspace or the session "
          "scratch directory. Read never accepts a directory; activate and use Glob when a "
          "directory must be listed or the file name is uncertain. Returns at most {} lines "
          "({}KB) starting at `offset`; lines longer than {} characters are cut. `content` is "
          "line-numbered (`N:`) under a `[path#TAG]` header; `tag` is the whole-file 4-hex Edit "
          "anchor. `totalLines` is always reported so you know the file scale upfront. "
          "`truncated` is true only when this window was cut short (budget or a clipped line), "
          "not merely because the file continues. For files beyond the default window, Grep to "
          "locate the target, then Read the range with offset/limit. Prefer this over "
          "`cat`/`sed`/`head` in Bash.",
          kReadDefaultLimit, kb(hashline::kReadWindowBytes), hashline::kReadLineChars),
      object_schema(std::move(props), json::array({"path"})));
}

json glob_def(const RiskOf& risk_of) {
  json props = json::object();
  props["pattern"] = typed("string", "Glob pattern, e.g. `**/*.rs`");
  props["path"] = typed("string",
                        "Directory to search in; defaults to the workspace root. Pass it "
                        "explicitly to search inside a git-ignored tree such as node_modules or "
                        "dist");
  props["limit"] = typed("integer", fmt::format("Max entries (default {}, max {})",
                                                kGlobDefaultLimit, kGlobMaxLimit));
  props["limit"]["minimum"] = 1;
  return definition(
      risk_of,
      "Glob",
      fmt::format("List files by glob pattern, newest first. Returns at most `limit` entries "
                  "(default {}, max {}). The pattern matches either the path relative to the "
                  "search root or the bare file name, so both `src/**/*.ts` and `*.ts` work. "
                  "Prefer this over `find`/`ls` in Bash.",
                  kGlobDefaultLimit, kGlobMaxLimit),
      object_schema(std::move(props), json::array({"pattern"})));
}

json grep_def(const RiskOf& risk_of) {
  json props = json::object();
  props["pattern"] = typed("string", "Perl-style (PCRE2) regular expression, matched per line");
  props["path"] = typed("string",
                        "File or directory to search; defaults to the workspace root. Pass it "
                        "explicitly to search inside a git-ignored tree such as node_modules or "
                        "dist");
  props["include"] = typed("string", "Glob filter on file path or name, e.g. `*.{ts,tsx}`");
  props["outputMode"] = typed("string",
                              "content (default): matching lines; filesWithMatches: matching "
                              "file paths; count: per-file match counts");
  props["outputMode"]["enum"] = json::array({"content", "filesWithMatches", "count"});
  props["headLimit"] =
      typed("integer", fmt::format("Max matches (content) or files (other modes); default {}",
                                   kGrepDefaultHeadLimit));
  props["headLimit"]["minimum"] = 1;
  props["caseInsensitive"] = typed("boolean");
  return definition(
      risk_of,
      "Grep",
      fmt::format("Search file contents by regex, results ordered by file modification time "
                  "(newest first). Uses the system's `rg` when installed, otherwise an "
                  "in-process searcher; the result shape is the same. `path` may name one file "
                  "or a directory tree. Returns at most `headLimit` matches (default {}, hard "
                  "budget {}KB) and cuts matching lines at {} characters. Scope with `path` and "
                  "`include` rather than filtering shell `grep`/`rg` output; use `outputMode: "
                  "\"filesWithMatches\"` or `\"count\"` when you only need the file list or "
                  "tallies.",
                  kGrepDefaultHeadLimit, kb(kGrepContentBudget), kClipChars),
      object_schema(std::move(props), json::array({"pattern"})));
}

json todo_write_def(const RiskOf& risk_of) {
  json item_props = json::object();
  item_props["content"] = typed("string");
  item_props["content"]["minLength"] = 1;
  item_props["status"] = typed("string");
  item_props["status"]["enum"] = json::array({"pending", "in_progress", "completed", "cancelled"});
  item_props["priority"] = typed("string", "Defaults to medium");
  item_props["priority"]["enum"] = json::array({"high", "medium", "low"});
  json todos = typed("array", "The full checklist in display order");
  todos["maxItems"] = kTodoMaxItems;
  todos["items"] = object_schema(std::move(item_props), json::array({"content", "status"}));
  json props = json::object();
  props["todos"] = std::move(todos);
  json params = object_schema(std::move(props), json::array({"todos"}));
  params["additionalProperties"] = false;
  return definition(
      risk_of,
      "TodoWrite",
      "Replace the current session's task checklist in display order, so the user can follow "
      "multi-step work. Send `{ todos: [...] }`; every call replaces the whole list (at most 50 "
      "items) and an empty array clears it. At most one item may be `in_progress` \u2014 later "
      "ones become `pending`; content is trimmed, must be non-empty, and is truncated at 500 "
      "characters. The owner session and turn come from the transport, so any other argument "
      "is rejected.",
      std::move(params));
}

json write_def(const RiskOf& risk_of) {
  json props = json::object();
  props["path"] = typed("string");
  props["content"] = typed("string");
  return definition(
      risk_of,
      "Write",
      "Create or overwrite a file inside the workspace or the session scratch directory. Strips "
      "a pasted `[path#TAG]` header and `N:` line prefixes. Returns the post-write `tag` so a "
      "following Edit needs no extra Read.",
      object_schema(std::move(props), json::array({"path", "content"})));
}

json edit_def(const RiskOf& risk_of) {
  json props = json::object();
  props["path"] = typed("string");
  props["tag"] = typed("string", "4 uppercase hex from the latest Read, Grep, Write, or Edit for "
                                 "this path");
  props["ops"] = typed("string", "One or more operation headers with + body rows, newline "
                                 "separated");
  return definition(
      risk_of,
      "Edit",
      "Replace, insert, or delete lines in an existing file. Names positions and supplies new "
      "content only \u2014 never old_string. Required args: path, tag (4 hex from the latest "
      "Read/Grep/Write/Edit), ops. Ops: `PUT N.=M:` replace inclusive lines N\u2013M (body rows "
      "required); `PUT <N:` insert before N; `PUT >N:` insert after N; `PUT >$:` append; `CUT "
      "N.=M` delete; `REM` delete the file; `MV DEST` rename after other ops. Body rows are `+` "
      "plus the final line text; a bare `+` is an empty line. Every PUT with body rows must "
      "include the trailing colon, for example `PUT 48.=48:` followed by a `+replacement` row; "
      "`PUT 48.=48` followed by `+` rows is invalid. A colonless PUT is only for a register "
      "paste such as `PUT <1 @name`. No `-old` or context rows. Ranges name only the lines "
      "being changed \u2014 a pure insert uses a gap locator, not a widened PUT that restates "
      "survivors. All line numbers refer to the tagged snapshot and are 1-indexed. Re-ground on "
      "the tag returned by every successful write. After one failed Edit, classify the error: "
      "Read the live file for a stale tag or unseen lines (or retry unchanged on a complete "
      "EDIT_LINES_UNSEEN reveal), but correct syntax or range errors directly; do not guess.",
      object_schema(std::move(props), json::array({"path", "tag", "ops"})));
}

json bash_def(const RiskOf& risk_of) {
  json props = json::object();
  props["command"] = typed("string");
  props["sandbox"] = json{
      {"enum", json::array({"none"})},
      {"description",
       "Leave out normally: the command runs in a sandbox that writes only in the workspace and "
       "/tmp. \"none\" runs it outside the sandbox, only for a command that cannot work inside "
       "(a refused write outside the workspace, the desktop); the user is asked every time, and "
       "plan mode refuses it."}};
  return definition(
      risk_of,
      "Bash",
      fmt::format("Run a non-interactive shell command in the workspace. stdout keeps its first "
                  "{}KB, stderr its last {}KB, and anything over budget is spilled to a file "
                  "named in the truncation marker. Use Read/Glob/Grep for reading and searching "
                  "instead of shell equivalents; when a shell search is genuinely needed prefer "
                  "`rg` and exclude build output.",
                  kb(kBashResultMaxBytes), kb(kBashResultMaxBytes)),
      object_schema(std::move(props), json::array({"command"})));
}

}  // namespace

nlohmann::json builtin_tool_defs(const RiskOf& risk_of) {
  return json::array({read_def(risk_of), glob_def(risk_of), grep_def(risk_of),
                      todo_write_def(risk_of), write_def(risk_of), edit_def(risk_of),
                      bash_def(risk_of)});
}

}  // namespace tools
