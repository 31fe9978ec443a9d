#include "tools/runner_config.h"

#include <cstdint>

#include "json/reader.h"
#include "json/writer.h"

namespace tools {

const json::RecordFields<ToolRunnerStartConfig>& json_record_fields(const ToolRunnerStartConfig*) {
  static const json::RecordFields<ToolRunnerStartConfig> record_fields(
      "ToolRunnerStartConfig",
      {
          json::required("program", &ToolRunnerStartConfig::program),
          json::required("args", &ToolRunnerStartConfig::args),
          json::required("workspace", &ToolRunnerStartConfig::workspace),
          json::optional("scratchDir", &ToolRunnerStartConfig::scratch_dir),
          json::optional("envPath", &ToolRunnerStartConfig::env_path),
      });
  return record_fields;
}

Result<ToolRunnerStartConfig> decode_runner_config(std::string_view frame) {
  if (frame.size() < 4) return fail_text("shell runner config frame is truncated");
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  const uint32_t len =
      uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (len == 0 || len > kRunnerConfigMaxBytes)
    return fail_text("shell runner config length is invalid");
  std::string_view payload = frame.substr(4);
  if (payload.size() < len) return fail_text("shell runner config frame is truncated");
  if (payload.size() > len)
    return fail_text("shell runner config frame length does not match its payload");
  auto record = json::read_record<ToolRunnerStartConfig>(payload);
  if (!record) return fail_text("invalid shell runner config JSON: " + record.error().message);
  return record;
}

Result<std::string> encode_runner_config(const ToolRunnerStartConfig& config) {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("program", config.program).key("args").begin_array();
  for (const std::string& a : config.args) w.string(a);
  w.end_array().field("workspace", config.workspace);
  if (config.scratch_dir) w.field("scratchDir", *config.scratch_dir);
  if (config.env_path) w.field("envPath", *config.env_path);
  w.end_object();
  if (body.empty() || body.size() > kRunnerConfigMaxBytes)
    return fail_text("shell runner config length is invalid");
  const auto len = uint32_t(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(char((len >> (8 * i)) & 0xff));
  frame += body;
  return frame;
}

}  // namespace tools
