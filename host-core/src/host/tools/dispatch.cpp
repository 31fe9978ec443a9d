#include "tools/dispatch.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <system_error>

#include "platform/dir.h"
#include "platform/owed_forces.h"
#include "runtime/blocking_pool.h"
#include "tools/edit_tool.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_tool.h"
#include "tools/read_tool.h"
#include "tools/shell.h"
#include "tools/write_tool.h"

namespace tools {
namespace {

using nlohmann::json;

ToolResult<json> run_named(const std::string& name, const json& args,
                           const std::optional<std::filesystem::path>& ws,
                           const std::optional<std::filesystem::path>& scratch,
                           bool allow_external,
                           const std::optional<hashline::store::HashlineContext>& hashline,
                           std::stop_token abandoned,
                           const std::optional<confinement::CallConfinement>& confined) {
  const confinement::CallConfinement* c = confined ? &*confined : nullptr;
  if (name == "Read") return tool_read(ws, scratch, args, allow_external, hashline, c);
  if (name == "Glob") return tool_glob(ws, scratch, args, allow_external, c);
  if (name == "Grep") return tool_grep(ws, scratch, args, allow_external, hashline, abandoned, c);
  if (name == "Write") return tool_write(ws, scratch, args, allow_external, hashline, c);
  return tool_edit(ws, scratch, args, allow_external, hashline, c);
}

// A file tool's outcome with the forces its writes owe, which the request takes over.
struct FileToolRun {
  ToolResult<json> result;
  platform::HandedForces forces;
};

// Tells the job its requester has gone, unless the wait ended normally.
class AbandonOnUnwind {
 public:
  explicit AbandonOnUnwind(std::stop_source& source) : source_(source) {}
  ~AbandonOnUnwind() {
    if (!finished_) source_.request_stop();
  }
  void finished() { finished_ = true; }

 private:
  std::stop_source& source_;
  bool finished_ = false;
};

}  // namespace

bool bash_result_failed(const json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("exitCode");
  if (it == value.end()) return false;
  if (it->is_null()) return true;
  if (it->is_number_float()) return true;
  if (it->is_number_unsigned()) return it->get<uint64_t>() != 0;
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  return false;
}

bool is_file_tool(std::string_view name) {
  return name == "Read" || name == "Glob" || name == "Grep" || name == "Edit" || name == "Write";
}

ToolResult<json> run_file_tool(std::string_view tool_name, const json& args,
                               const std::optional<std::filesystem::path>& workspace_root,
                               const std::optional<std::filesystem::path>& scratch_root,
                               bool allow_external,
                               const std::optional<hashline::store::HashlineContext>& hashline,
                               tool_budget::ToolPermit permit,
                               std::optional<confinement::CallConfinement> confined) {
  std::stop_source abandon;
  // Inside a request, the folders the tool's writes put names into are forced at the request's
  // end, with its other forces in one round, rather than on the pool thread while the request
  // waits (the job hands its owed list back with the result).
  // What the request owes before a file changes (a review's copy) goes with the job, whose write
  // forces it with its own file.
  const bool hand_over = platform::in_force_scope();
  auto rx = runtime::blocking_pool().submit(
      [name = std::string(tool_name), args, workspace_root, scratch_root, allow_external,
       hashline, permit = std::move(permit), token = abandon.get_token(),
       confined = std::move(confined), hand_over,
       first = platform::take_before_change()]() mutable {
        FileToolRun run{tool_fail("INTERNAL", "tool task failed: no result"), {}};
        std::optional<platform::ForceScope> forces;
        if (hand_over) forces.emplace();
        first.adopt_before_change();
        try {
          run.result = run_named(name, args, workspace_root, scratch_root, allow_external,
                                 hashline, token, confined);
        } catch (const std::exception& e) {
          run.result = tool_fail("INTERNAL", std::string("tool task failed: ") + e.what());
        }
        if (forces) run.forces = forces->hand_over();
        permit.release();  // the capacity is held until the work is really over
        return run;
      });
  AbandonOnUnwind guard(abandon);
  std::optional<FileToolRun> run = rx.recv();
  guard.finished();
  if (!run) return tool_fail("INTERNAL", "tool task failed: the task ended without a result");
  // Only noted inside the request's scope: this cannot fail.
  (void)run->forces.claim();
  return std::move(run->result);
}

ToolsExecuteResult execute_tool_with_path_access(
    const ToolsExecuteParams& params, const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
    const std::optional<hashline::store::HashlineContext>& hashline,
    const BashExecutionOptions* bash, tool_budget::ToolPermit* permit,
    const confinement::CallConfinement* confined) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& name = params.tool_name;
  const std::optional<uint64_t> timeout_ms =
      name == "Bash" ? std::optional<uint64_t>(params.timeout_ms.value_or(kBashDefaultTimeoutMs))
                     : params.timeout_ms;
  const std::string tool_call_id = bash != nullptr ? bash->tool_call_id : "local";
  const std::optional<std::string> shell_id =
      bash != nullptr ? std::optional<std::string>(bash->command_shell_id) : std::nullopt;

  if (scratch_root && (name == "Write" || name == "Edit" || name == "Bash")) {
    (void)platform::make_private_dirs(*scratch_root);  // the tool reports what it meets
  }

  ToolResult<json> outcome = tool_fail("TOOL_NOT_FOUND", "unknown tool: " + name);
  if (is_file_tool(name)) {
    tool_budget::ToolPermit moved = permit != nullptr ? std::move(*permit) : tool_budget::ToolPermit();
    outcome = run_file_tool(name, params.args, workspace_root, scratch_root, allow_external,
                            hashline, std::move(moved),
                            confined != nullptr ? std::optional(*confined) : std::nullopt);
  } else if (name == "Bash") {
    if (bash != nullptr) {
      outcome = tool_bash(*bash, params.args, workspace_root, scratch_root);
    } else {
      const shell::ShellCatalog catalog = shell::catalog(std::nullopt);
      const std::string id = catalog.effective ? catalog.effective->id : "bash";
      outcome = tool_bash(BashExecutionOptions::local(id, timeout_ms), params.args,
                          workspace_root, scratch_root);
    }
  } else if (name == "GenerateImages") {
    outcome = json{{"authorized", true}};
  } else if (is_desktop_dispatched(name)) {
    outcome = tool_fail("TOOL_NOT_FOUND",
                        name + " requires the desktop runner (dispatched via plugins.execute)");
  }

  ToolsExecuteResult result;
  if (outcome) {
    result.tool_call_id = tool_call_id;
    result.command_shell_id = shell_id;
    if (name == "Bash" && bash_result_failed(*outcome)) {
      result.ok = false;
      result.is_error = true;
      result.error_code = "TOOL_FAILED";
    } else {
      result.ok = true;
    }
    result.content = std::move(*outcome);
  } else {
    result = tool_error_result(tool_call_id, outcome.error(), params.args, started, shell_id);
  }
  result.duration_ms = elapsed_ms(started);
  return result;
}

}  // namespace tools
