#include "tools/tool_call.h"

#include "json/reader.h"
#include "text/chars.h"

namespace tools {

namespace {

// Required keys are checked in this declared order once every key has been read; the order
// of the optional ones does not matter.
const json::RecordFields<ToolsExecuteParams>& params_fields() {
  using P = ToolsExecuteParams;
  static const json::RecordFields<P> record_fields(
      "ToolsExecuteParams",
      {
          json::required("sessionId", &P::session_id),
          json::optional("turnId", &P::turn_id),
          json::required("toolCallId", &P::tool_call_id),
          json::required("toolName", &P::tool_name),
          json::required("args", &P::args),
          json::required("mode", &P::mode),
          json::optional("declaredRisk", &P::declared_risk),
          json::optional("permissionScope", &P::permission_scope),
          json::optional("expectedCommandShellId", &P::expected_command_shell_id),
          json::optional("expectedCommandShellDialect", &P::expected_command_shell_dialect),
          json::optional("timeoutMs", &P::timeout_ms),
          json::optional("planSafeActions", &P::plan_safe_actions),
      });
  return record_fields;
}

}  // namespace

const json::RecordFields<ToolsExecuteParams>& json_record_fields(const ToolsExecuteParams*) {
  return params_fields();
}

Result<ToolsExecuteParams> read_tools_execute_params(const nlohmann::json& params) {
  // A parsed value holds its keys in ascending byte order and the record reader takes them in
  // the order it meets them, which gives the reporting order the desktop relies on.
  return json::read_record<ToolsExecuteParams>(params);
}

nlohmann::json to_json(const ToolsExecuteResult& r) {
  nlohmann::json out = nlohmann::json::object();
  out["toolCallId"] = r.tool_call_id;
  out["ok"] = r.ok;
  if (r.is_error) out["isError"] = *r.is_error;
  out["content"] = r.content;
  out["durationMs"] = r.duration_ms;
  if (r.denied) out["denied"] = *r.denied;
  if (r.error_code) out["errorCode"] = *r.error_code;
  if (r.command_shell_id) out["commandShellId"] = *r.command_shell_id;
  return out;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto d = std::chrono::steady_clock::now() - started;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ToolsExecuteResult tool_error_result(std::string_view tool_call_id, const ToolError& error,
                                     const nlohmann::json& args,
                                     std::chrono::steady_clock::time_point started,
                                     std::optional<std::string> command_shell_id) {
  const bool directory_read = error.code == "READ_PATH_IS_DIRECTORY";
  const std::string code = directory_read ? "INVALID_ARGUMENT" : error.code;

  nlohmann::json content = nlohmann::json::object();
  content["error"] = error.message;
  content["code"] = code;
  if (error.extra.is_object()) {
    for (const auto& [key, value] : error.extra.items()) {
      if (key == "code" || key == "error") continue;
      content[key] = value;
    }
  }
  if (directory_read) {
    const nlohmann::json* path = nullptr;
    if (args.is_object()) {
      auto it = args.find("path");
      if (it != args.end()) path = &*it;
    }
    content["suggestedTool"] = "Glob";
    content["suggestedArgs"] = {{"path", path && path->is_string() ? *path : nlohmann::json("")},
                                {"pattern", "**/*"}};
  }

  ToolsExecuteResult r;
  r.tool_call_id = std::string(tool_call_id);
  r.ok = false;
  r.is_error = true;
  r.content = std::move(content);
  r.duration_ms = elapsed_ms(started);
  r.denied = code == "PATH_OUTSIDE_WORKSPACE" || code == "TOOL_DENIED";
  r.error_code = code;
  r.command_shell_id = std::move(command_shell_id);
  return r;
}

bool is_desktop_dispatched(std::string_view tool_name) {
  return tool_name.starts_with("plugin_") || tool_name.starts_with("mcp_");
}

ClippedText clip_chars(std::string_view text) {
  std::string_view kept = text::clip_chars(text, kClipChars);
  return {std::string(kept), kept.size() < text.size()};
}

ToolResult<std::filesystem::path> require_workspace(
    const std::optional<std::filesystem::path>& root) {
  if (!root) return tool_fail("WORKSPACE_REQUIRED", "No workspace is open");
  return *root;
}

}  // namespace tools
