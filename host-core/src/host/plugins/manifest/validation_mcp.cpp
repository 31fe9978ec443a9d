// The MCP servers, services and bus kinds of the contribution check: processes a plug-in starts
// or reaches, and the topics it speaks on.
#include <algorithm>
#include <string>
#include <vector>

#include "plugins/manifest/url_checks.h"
#include "plugins/manifest/validation.h"
#include "plugins/manifest/validation_kinds.h"
#include "text/whitespace.h"

namespace plugins::validation {

namespace {

using detail::is_ascii_digit;
using detail::is_ascii_letter;

constexpr size_t kMaxTopicBytes = 128;
constexpr size_t kMaxTopicParts = 8;

bool is_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

bool is_topic_part(std::string_view part) {
  return !part.empty() && is_alnum(part.front()) &&
         std::all_of(part.begin() + 1, part.end(),
                     [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

}  // namespace

bool is_bus_topic(std::string_view topic, bool patterns) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return false;
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t end = topic.find('.', at);
    parts.push_back(topic.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (parts.size() > kMaxTopicParts) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (patterns && parts[i] == "*") continue;
    if (patterns && parts[i] == "**" && i + 1 == parts.size()) continue;
    if (!is_topic_part(parts[i])) return false;
  }
  return true;
}

namespace detail {

namespace {

// A name looked up on the search path: nothing that a shell or the path lookup would read as
// more than one plain name.
bool is_executable_name(std::string_view command) {
  return std::ranges::all_of(
      command, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

Status check_stdio_server(const Context& ctx, const std::string& id, const json::Value& server) {
  if (auto s = require_permission(ctx.permissions, "mcp.server.local", "stdio mcp servers"); !s) {
    return s;
  }
  if (member(server, "url") || member(server, "headers")) {
    return invalid("mcp server " + id + " must not set url or headers");
  }
  const std::string* raw_command = text_member(server, "command");
  if (!raw_command || text::is_blank(*raw_command)) {
    return invalid("mcp server " + id + " requires command");
  }
  const std::string command(text::trim(*raw_command));
  if (command.find_first_of("/\\") != std::string::npos) {
    auto exists = package_path_exists(ctx, command);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return invalid("mcp server " + id + " command missing: " + command);
  } else if (!is_executable_name(command)) {
    return invalid("mcp server " + id + " command is not an executable name");
  }
  if (const json::Value* args = member(server, "args")) {
    auto list = array_of(*args, "mcp server args");
    if (!list) return std::unexpected(std::move(list.error()));
    if (!std::ranges::all_of(**list, [](const json::Value& a) { return a.is_string(); })) {
      return invalid("mcp server " + id + " args must be strings");
    }
  }
  return {};
}

Status check_http_server(const Context& ctx, const std::string& id, const json::Value& server) {
  if (auto s = require_permission(ctx.permissions, "mcp.server.remote", "remote mcp servers"); !s) {
    return s;
  }
  if (member(server, "command") || member(server, "args") || member(server, "env")) {
    return invalid("mcp server " + id + " must not set command, args or env");
  }
  const std::string* url = text_member(server, "url");
  if (!url) return invalid("mcp server " + id + " requires url");
  return validate_mcp_url(id, *url);
}

Status check_topics(const json::Value& list, bool patterns) {
  for (const json::Value& entry : list) {
    const std::string* topic = entry.get_ptr<const std::string*>();
    if (patterns) {
      if (!topic) return invalid("bus subscribe patterns must be strings");
      if (!is_bus_topic(*topic, true)) {
        return invalid("bus subscribe pattern " + *topic + " is not valid");
      }
    } else {
      if (!topic) return invalid("bus publish topics must be strings");
      if (!is_bus_topic(*topic, false)) {
        return invalid("bus publish topic " + *topic + " is not a valid topic");
      }
    }
  }
  return {};
}

}  // namespace

Status check_mcp_servers(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.mcpServers");
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> accepted;
  for (const json::Value& server : **entries) {
    auto id = entry_id(server, "contributes.mcpServers", "mcp server", accepted);
    if (!id) return std::unexpected(std::move(id.error()));
    const std::string* transport = text_member(server, "transport");
    Status s;
    if (transport && *transport == "stdio") {
      s = check_stdio_server(ctx, *id, server);
    } else if (transport && *transport == "http") {
      s = check_http_server(ctx, *id, server);
    } else {
      s = invalid("mcp server " + *id + " transport must be stdio or http");
    }
    if (!s) return s;
  }
  return {};
}

Status check_services(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.services");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!(*entries)->empty()) {
    if (auto s = require_permission(ctx.permissions, "background.service", "background services");
        !s) {
      return s;
    }
  }
  std::vector<std::string> accepted;
  for (const json::Value& service : **entries) {
    auto id = entry_id(service, "contributes.services", "service", accepted);
    if (!id) return std::unexpected(std::move(id.error()));
  }
  return {};
}

Status check_bus(const Context& ctx, const json::Value& value) {
  if (!value.is_object()) return invalid("contributes.bus must be an object");
  const json::Value* publish = member(value, "publish");
  const json::Value* subscribe = member(value, "subscribe");
  if (publish) {
    if (auto list = array_of(*publish, "contributes.bus.publish"); !list) {
      return std::unexpected(std::move(list.error()));
    }
  }
  if (subscribe) {
    if (auto list = array_of(*subscribe, "contributes.bus.subscribe"); !list) {
      return std::unexpected(std::move(list.error()));
    }
  }
  if (publish && !publish->empty()) {
    if (auto s = require_permission(ctx.permissions, "bus.publish", "bus publishing"); !s) {
      return s;
    }
  }
  if (subscribe && !subscribe->empty()) {
    if (auto s = require_permission(ctx.permissions, "bus.subscribe", "bus subscriptions"); !s) {
      return s;
    }
  }
  if (publish) {
    if (auto s = check_topics(*publish, false); !s) return s;
  }
  if (subscribe) {
    if (auto s = check_topics(*subscribe, true); !s) return s;
  }
  return {};
}

}  // namespace detail

}  // namespace plugins::validation
