#include "tools/runner/runner_config.h"

#include <cstdint>

#include "json/reader.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace tools {

const json::RecordFields<RunnerSandbox>& json_record_fields(const RunnerSandbox*) {
  static const json::RecordFields<RunnerSandbox> record_fields(
      "RunnerSandbox",
      {
          json::required("level", &RunnerSandbox::level),
          json::required("network", &RunnerSandbox::network),
          json::required("writable", &RunnerSandbox::writable),
          json::required("readOnly", &RunnerSandbox::read_only),
          json::required("hidden", &RunnerSandbox::hidden),
          json::required("uncovered", &RunnerSandbox::uncovered),
          json::optional("tmp", &RunnerSandbox::tmp),
          json::required("withoutWorktree", &RunnerSandbox::without_worktree),
      },
      {.deny_unknown = true});
  return record_fields;
}

const json::RecordFields<ToolRunnerStartConfig>& json_record_fields(const ToolRunnerStartConfig*) {
  static const json::RecordFields<ToolRunnerStartConfig> record_fields(
      "ToolRunnerStartConfig",
      {
          json::required("program", &ToolRunnerStartConfig::program),
          json::required("args", &ToolRunnerStartConfig::args),
          json::required("workspace", &ToolRunnerStartConfig::workspace),
          json::optional("scratchDir", &ToolRunnerStartConfig::scratch_dir),
          json::optional("envPath", &ToolRunnerStartConfig::env_path),
          json::optional("sandbox", &ToolRunnerStartConfig::sandbox),
          json::optional("proxySocket", &ToolRunnerStartConfig::proxy_socket),
      },
      {.deny_unknown = true});
  return record_fields;
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool bad_sandbox_path(std::string_view p) { return p.empty() || p[0] != '/' || has_nul(p); }

bool sandbox_paths_valid(const RunnerSandbox& sb) {
  for (const auto* list : {&sb.writable, &sb.read_only, &sb.hidden, &sb.uncovered,
                            &sb.without_worktree})
    for (const std::string& p : *list)
      if (bad_sandbox_path(p)) return false;
  return !sb.tmp || !bad_sandbox_path(*sb.tmp);
}

void write_list(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const std::string& p : list) w.string(p);
  w.end_array();
}

Status check_utf8(std::string_view field, std::string_view value) {
  if (text::is_valid_utf8(value)) return {};
  return fail_text("failed to encode shell runner config: " + std::string(field) +
                   " contains invalid UTF-8");
}

Status check_sandbox_utf8(const RunnerSandbox& sb) {
  for (const auto* list : {&sb.writable, &sb.read_only, &sb.hidden, &sb.uncovered,
                            &sb.without_worktree})
    for (const std::string& p : *list) TRY(check_utf8("a sandbox path", p));
  if (sb.tmp) TRY(check_utf8("a sandbox path", *sb.tmp));
  return {};
}

void write_sandbox(json::Writer& w, const RunnerSandbox& sb) {
  w.begin_object().field("level", sb.level).key("network").boolean(sb.network);
  write_list(w, "writable", sb.writable);
  write_list(w, "readOnly", sb.read_only);
  write_list(w, "hidden", sb.hidden);
  write_list(w, "uncovered", sb.uncovered);
  w.key("tmp");
  if (sb.tmp) {
    w.string(*sb.tmp);
  } else {
    w.null();
  }
  write_list(w, "withoutWorktree", sb.without_worktree);
  w.end_object();
}

// The frame for `body`: its length word (with `flag`), then the body.
Result<std::string> framed(const std::string& body, uint32_t flag) {
  if (body.empty() || body.size() > kRunnerConfigMaxBytes)
    return fail_text("shell runner config is too large");
  const uint32_t len = uint32_t(body.size()) | flag;
  std::string frame;
  frame.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(char((len >> (8 * i)) & 0xff));
  frame += body;
  return frame;
}

// The payload of a whole frame, a prepare frame or not as `prepare` says.
Result<std::string_view> payload_of(std::string_view frame, bool prepare) {
  if (frame.size() < 4) return fail_text("shell runner config frame is truncated");
  const std::optional<RunnerFrameHead> head = decode_runner_frame_head(frame);
  if (!head || head->prepare != prepare) return fail_text("shell runner config length is invalid");
  std::string_view payload = frame.substr(4);
  if (payload.size() != head->length)
    return fail_text("shell runner config frame length does not match its payload");
  return payload;
}

}  // namespace

std::optional<RunnerFrameHead> decode_runner_frame_head(std::string_view word) {
  const auto* b = reinterpret_cast<const unsigned char*>(word.data());
  const uint32_t w =
      uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  RunnerFrameHead head;
  head.prepare = (w & kRunnerPrepareFlag) != 0;
  head.length = w & ~kRunnerPrepareFlag;
  if (head.length == 0 || head.length > kRunnerConfigMaxBytes) return std::nullopt;
  return head;
}

Status validate_runner_config(const ToolRunnerStartConfig& c) {
  if (c.program.empty() || has_nul(c.program))
    return fail_text("runner config has an invalid shell program");
  if (c.workspace.empty() || has_nul(c.workspace))
    return fail_text("runner config has an invalid workspace path");
  for (const std::string& a : c.args) {
    if (has_nul(a)) return fail_text("runner config contains an argument with an embedded NUL");
  }
  if (c.scratch_dir && (c.scratch_dir->empty() || has_nul(*c.scratch_dir)))
    return fail_text("runner config has an invalid scratch directory");
  if (c.env_path && has_nul(*c.env_path))
    return fail_text("runner config contains an environment PATH with an embedded NUL");
  if (c.sandbox && !sandbox_paths_valid(*c.sandbox))
    return fail_text("runner config has an invalid sandbox path");
  if (c.proxy_socket && (bad_sandbox_path(*c.proxy_socket) || !c.sandbox || c.sandbox->network))
    return fail_text("runner config has an invalid proxy socket");
  return {};
}

Result<std::string> encode_runner_config(const ToolRunnerStartConfig& config) {
  TRY(validate_runner_config(config));
  Status utf8 = check_utf8("program", config.program);
  for (const std::string& a : config.args) {
    if (utf8) utf8 = check_utf8("an argument", a);
  }
  if (utf8) utf8 = check_utf8("workspace", config.workspace);
  if (utf8 && config.scratch_dir) utf8 = check_utf8("scratchDir", *config.scratch_dir);
  if (utf8 && config.env_path) utf8 = check_utf8("envPath", *config.env_path);
  if (utf8 && config.sandbox) utf8 = check_sandbox_utf8(*config.sandbox);
  if (utf8 && config.proxy_socket) utf8 = check_utf8("proxySocket", *config.proxy_socket);
  if (!utf8) return fail(std::move(utf8.error()));

  std::string body;
  json::Writer w(body);
  w.begin_object().field("program", config.program).key("args").begin_array();
  for (const std::string& a : config.args) w.string(a);
  w.end_array().field("workspace", config.workspace).key("scratchDir");
  if (config.scratch_dir) {
    w.string(*config.scratch_dir);
  } else {
    w.null();
  }
  w.key("envPath");
  if (config.env_path) {
    w.string(*config.env_path);
  } else {
    w.null();
  }
  w.key("sandbox");
  if (config.sandbox) {
    write_sandbox(w, *config.sandbox);
  } else {
    w.null();
  }
  w.key("proxySocket");
  if (config.proxy_socket) {
    w.string(*config.proxy_socket);
  } else {
    w.null();
  }
  w.end_object();
  return framed(body, 0);
}

Result<ToolRunnerStartConfig> decode_runner_config(std::string_view frame) {
  Result<std::string_view> payload = payload_of(frame, false);
  if (!payload) return fail(std::move(payload.error()));
  auto record = json::read_record<ToolRunnerStartConfig>(*payload);
  if (!record) return fail_text("invalid shell runner config JSON: " + record.error().message);
  TRY(validate_runner_config(*record));
  return record;
}

Result<std::string> encode_runner_prepare_frame(const RunnerSandbox& sandbox) {
  if (!sandbox_paths_valid(sandbox)) return fail_text("runner config has an invalid sandbox path");
  TRY(check_sandbox_utf8(sandbox));
  std::string body;
  json::Writer w(body);
  write_sandbox(w, sandbox);
  return framed(body, kRunnerPrepareFlag);
}

Result<RunnerSandbox> decode_runner_prepare_frame(std::string_view frame) {
  Result<std::string_view> payload = payload_of(frame, true);
  if (!payload) return fail(std::move(payload.error()));
  auto record = json::read_record<RunnerSandbox>(*payload);
  if (!record) return fail_text("invalid shell runner config JSON: " + record.error().message);
  if (!sandbox_paths_valid(*record)) return fail_text("runner config has an invalid sandbox path");
  return record;
}

}  // namespace tools
