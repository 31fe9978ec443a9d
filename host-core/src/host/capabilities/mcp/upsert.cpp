// upsert of the MCP registry: a definition created or replaced from an input.
#include <string>

#include "capabilities/directories.h"
#include "capabilities/mcp/internal.h"
#include "capabilities/mcp/registry.h"
#include "capabilities/mcp/rules.h"
#include "text/case.h"
#include "text/whitespace.h"

namespace mcp_servers {
namespace ac = agent_capabilities;

namespace {

// The trimmed text when it is given and not blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& v) {
  if (!v || text::is_blank(*v)) return std::nullopt;
  return std::string(text::trim(*v));
}

// The transport-specific fields: what the input gives, else what the stored definition of the
// same transport had; the other transport's fields are dropped, so changing the transport
// clears them.
Status resolve_transport_fields(const McpServerInput& in, const McpConfig* same, McpConfig& out) {
  if (out.transport == "http") {
    if (in.command || in.args || in.env)
      return fail("MCP_INVALID", "an http server must not set command, args or env");
    out.url = trimmed_text(in.url);
    if (!out.url && same) out.url = same->url;
    if (in.headers)
      out.headers = *in.headers;
    else if (same)
      out.headers = same->headers;
  } else if (out.transport == "stdio") {
    if (in.url || in.headers)
      return fail("MCP_INVALID", "a stdio server must not set url or headers");
    out.command = trimmed_text(in.command);
    if (!out.command && same) out.command = same->command;
    if (in.args)
      out.args = *in.args;
    else if (same)
      out.args = same->args;
    if (in.env)
      out.env = *in.env;
    else if (same)
      out.env = same->env;
  }
  return {};
}

}  // namespace

Result<McpServerRecord> McpServerRegistry::upsert(const McpServerInput& in) {
  auto level = ac::parse_level(view_of(in.level));
  if (!level) return fail(std::move(level.error()));
  OptionalPath project;
  if (in.project_path) {
    std::string p = ac::normalize_project_path(*in.project_path);
    if (!p.empty()) project = std::move(p);
  }
  if (*level == CapabilityLevel::kProject && !project)
    return fail("CAPABILITY_INVALID", "projectPath is required for project MCP servers");

  // The identifier is trimmed before anything looks it up: the file is named by the trimmed
  // identifier, so " docs" must replace "docs" rather than create a second definition over its
  // file.
  const std::string id(text::trim(in.id));
  auto siblings = scan_level(*level, project);
  if (!siblings) return fail(std::move(siblings.error()));
  const McpServerRecord* existing = nullptr;
  for (const auto& r : *siblings) {
    if (r.id() == id) {
      existing = &r;
      break;
    }
  }
  const McpConfig* stored = existing ? &existing->config : nullptr;

  McpConfig out;
  out.id = id;
  if (in.transport)
    out.transport = *in.transport;
  else if (stored)
    out.transport = stored->transport;
  if (auto label = trimmed_text(in.label))
    out.label = std::move(*label);
  else if (stored)
    out.label = stored->label;
  else
    out.label = id;

  for (const auto& r : *siblings) {
    if (r.id() != id && text::equals_ignore_ascii_case(r.label(), out.label))
      return fail("MCP_INVALID", "a server with this name already exists at this level");
  }

  out.description = trimmed_text(in.description);
  if (!out.description && stored) out.description = stored->description;
  if (in.timeout_seconds)
    out.timeout_seconds = *in.timeout_seconds;
  else if (stored)
    out.timeout_seconds = stored->timeout_seconds;

  const McpConfig* same = stored && stored->transport == out.transport ? stored : nullptr;
  TRY(resolve_transport_fields(in, same, out));

  TRY(check_definition(out));
  if (!existing && siblings->size() >= kMaxServersPerLevel)
    return fail("MCP_INVALID", "at most 128 MCP servers");

  auto dir = ac::capability_dir(*level, view_of(project), "servers");
  if (!dir) return fail(std::move(dir.error()));
  TRY(write_definition(*dir / (id + ".json"), out));

  if (in.enabled) {
    if (auto s = state_.set_enabled("mcp", *level, id, view_of(project), *in.enabled); !s)
      return fail(std::move(s.error()));
  }

  auto saved = find(id, *level, project);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("MCP_INVALID", "saved server was not found");
  return std::move(**saved);
}

}  // namespace mcp_servers
