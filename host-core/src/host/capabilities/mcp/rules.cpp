#include "capabilities/mcp/rules.h"

#include <string>

#include "text/case.h"
#include "text/whitespace.h"

namespace mcp_servers {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> invalid(std::string_view what) {
  return fail("MCP_INVALID", std::string(what));
}
std::unexpected<Error> too_long(std::string_view field) {
  return invalid(std::string(field) + " is too long");
}

bool valid_env_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || is_ascii_digit(name[0]))) return false;
  for (char c : name)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-') return false;
  return true;
}

Status check_stdio(const McpConfig& c) {
  if (!c.command || text::is_blank(*c.command)) return invalid("a stdio server requires command");
  if (c.command->find("..") != std::string::npos)
    return invalid("command must not contain \"..\"");
  if (c.command->size() > kMaxTextBytes) return too_long("command");
  if (c.args.size() > kMaxArgs) return invalid("at most 64 args");
  for (const auto& a : c.args)
    if (a.size() > kMaxTextBytes) return too_long("args");
  if (c.env.size() > kMaxEnv) return invalid("at most 64 env entries");
  for (const auto& [name, value] : c.env) {
    if (!valid_env_name(name)) return invalid("env key \"" + name + "\" is not allowed");
    if (value.size() > kMaxTextBytes) return too_long("env");
  }
  if (c.url || !c.headers.empty()) return invalid("a stdio server must not set url or headers");
  return {};
}

Status check_http(const McpConfig& c) {
  if (!c.url || text::is_blank(*c.url)) return invalid("an http server requires url");
  if (c.url->size() > kMaxTextBytes) return too_long("url");
  if (auto s = check_address(*c.url); !s) return s;
  if (c.command || !c.args.empty() || !c.env.empty())
    return invalid("an http server must not set command, args or env");
  if (c.headers.size() > kMaxHeaders) return invalid("at most 32 headers");
  for (const auto& [name, value] : c.headers) {
    if (!valid_header_name(name)) return invalid("header key \"" + name + "\" is not allowed");
    if (value.size() > kMaxTextBytes) return too_long("headers");
  }
  return {};
}

}  // namespace

Status check_address(std::string_view url) {
  const std::string lower = text::to_lower(text::trim(url));
  const size_t sep = lower.find("://");
  if (sep == std::string::npos) return invalid("url must be absolute");
  const std::string_view scheme = std::string_view(lower).substr(0, sep);
  std::string_view authority = std::string_view(lower).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host;
  if (const size_t close = authority.find(']'); close != std::string_view::npos)
    host = authority.substr(0, close + 1);
  else
    host = authority.substr(0, authority.find(':'));
  if (host.empty()) return invalid("url must include a host");
  if (scheme != "http" && scheme != "https") return invalid("url must use http or https");
  return {};
}

Status check_definition(const McpConfig& c) {
  if (!valid_id(c.id)) return invalid("id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}");
  if (text::is_blank(c.label)) return invalid("label is required");
  if (c.label.size() > kMaxTextBytes) return too_long("label");
  if (c.description && c.description->size() > kMaxTextBytes) return too_long("description");
  if (c.timeout_seconds &&
      (*c.timeout_seconds < kMinTimeoutSeconds || *c.timeout_seconds > kMaxTimeoutSeconds))
    return invalid("timeoutSeconds must be between 1 and 600");
  if (c.transport == "stdio") return check_stdio(c);
  if (c.transport == "http") return check_http(c);
  return invalid("transport must be \"stdio\" or \"http\"");
}

}  // namespace mcp_servers
