#include "common/network_proxy.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "text/case.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace network_proxy {

namespace {

constexpr size_t kMaxUrlBytes = 2048;

struct ModeSlot {
  std::shared_mutex mu;
  ProxyMode mode;
};

struct RelaySlot {
  std::shared_mutex mu;
  std::optional<std::string> url;
};

ModeSlot& mode_slot() {
  static ModeSlot slot;
  return slot;
}

RelaySlot& relay_slot() {
  static RelaySlot slot;
  return slot;
}

bool contains_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    text::Utf8Unit u = text::decode_utf8_unit(s, pos);
    if (u.kind == text::Utf8Unit::kValid && text::is_white_space(u.scalar)) return true;
    pos += u.length == 0 ? 1 : u.length;
  }
  return false;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The `mode` member of a networkProxy object: the string when it is one, else "system".
std::string mode_of(const nlohmann::json& proxy) {
  auto m = proxy.find("mode");
  if (m != proxy.end() && m->is_string()) return m->get<std::string>();
  return "system";
}

std::string string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return {};
}

ProxyMode mode_from(const nlohmann::json* settings) {
  ProxyMode out;  // System
  if (settings == nullptr || !settings->is_object()) return out;
  auto proxy = settings->find("networkProxy");
  if (proxy == settings->end() || !proxy->is_object()) return out;
  std::string mode = mode_of(*proxy);
  if (mode == "direct") {
    out.kind = ProxyMode::Kind::Direct;
  } else if (mode == "custom") {
    std::string url(text::trim(string_member(*proxy, "url")));
    if (url.empty()) {
      out.kind = ProxyMode::Kind::Direct;
      return out;
    }
    out.kind = ProxyMode::Kind::Custom;
    out.url = std::move(url);
    auto bypass = proxy->find("bypass");
    if (bypass != proxy->end() && bypass->is_string() &&
        !text::is_blank(bypass->get_ref<const std::string&>())) {
      out.bypass = std::string(text::trim(bypass->get_ref<const std::string&>()));
    } else {
      out.bypass = std::string(kDefaultBypass);
    }
  }
  return out;
}

std::optional<std::string> relay_url() {
  RelaySlot& slot = relay_slot();
  std::shared_lock lock(slot.mu);
  return slot.url;
}

}  // namespace

Result<std::string> parse_proxy_url(std::string_view raw) {
  std::string_view url = text::trim(raw);
  if (url.empty()) return fail_text("proxy URL is required");
  if (url.size() > kMaxUrlBytes) return fail_text("proxy URL is too long");
  if (contains_white_space(url)) return fail_text("proxy URL must not contain whitespace");
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail_text("proxy URL must include a scheme");
  static constexpr std::array<std::string_view, 7> kSchemes = {
      "http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"};
  std::string_view scheme = url.substr(0, sep);
  bool known = false;
  for (auto s : kSchemes) known = known || text::equals_ignore_ascii_case(scheme, s);
  if (!known) return fail_text("proxy scheme must be http, https, or socks5");
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return fail_text("proxy URL must include a host");
  return std::string(url);
}

Status validate_network_proxy(const nlohmann::json& settings) {
  if (!settings.is_object()) return {};
  auto proxy = settings.find("networkProxy");
  if (proxy == settings.end() || proxy->is_null()) return {};
  if (!proxy->is_object()) return fail_text("networkProxy must be an object");
  std::string mode = mode_of(*proxy);
  if (mode == "system" || mode == "direct") return {};
  if (mode != "custom") return fail_text("unknown networkProxy.mode '" + mode + "'");
  auto url = parse_proxy_url(string_member(*proxy, "url"));
  if (!url) return fail(std::move(url.error()));
  return {};
}

void apply_from_settings(const nlohmann::json* settings) {
  ProxyMode mode = mode_from(settings);
  ModeSlot& slot = mode_slot();
  std::unique_lock lock(slot.mu);
  slot.mode = std::move(mode);
}

ProxyMode current_mode() {
  ModeSlot& slot = mode_slot();
  std::shared_lock lock(slot.mu);
  return slot.mode;
}

std::vector<std::string> curl_proxy_args() {
  ProxyMode mode = current_mode();
  std::vector<std::string> args;
  switch (mode.kind) {
    case ProxyMode::Kind::System: {
      std::optional<std::string> relay = relay_url();
      if (!relay) break;
      // socks5h: curl resolves host names through the relay, as the system proxy would.
      std::string url = *relay;
      constexpr std::string_view kPlain = "socks5://";
      if (size_t p = url.find(kPlain); p != std::string::npos)
        url.replace(p, kPlain.size(), "socks5h://");
      args = {"--proxy", std::move(url)};
      break;
    }
    case ProxyMode::Kind::Direct:
      args = {"--noproxy", "*"};
      break;
    case ProxyMode::Kind::Custom: {
      args = {"--proxy", mode.url};
      std::string joined;
      std::string_view rest = mode.bypass;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = text::trim(rest.substr(0, comma));
        if (!piece.empty() && piece != "<local>") {
          if (!joined.empty()) joined += ',';
          joined += piece;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!joined.empty()) {
        args.push_back("--noproxy");
        args.push_back(std::move(joined));
      }
      break;
    }
  }
  return args;
}

std::string curl_config_from_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string_view name = args[i];
    while (name.starts_with('-')) name.remove_prefix(1);
    out += name;
    out += " = ";
    text::append_quoted(out, args[i + 1], text::QuoteStyle::kCurlConfig);
    out += '\n';
  }
  return out;
}

std::string curl_proxy_config() { return curl_config_from_args(curl_proxy_args()); }

Status set_system_proxy_relay(std::string_view raw) {
  std::string_view url = text::trim(raw);
  if (url.size() > kMaxUrlBytes) return fail_text("system proxy relay URL is too long");
  size_t at = url.find('@');
  if (at == std::string_view::npos)
    return fail_text("system proxy relay URL must contain local credentials");
  constexpr std::string_view kPrefix = "socks5://system-auto:";
  if (at <= 20 || !url.starts_with(kPrefix))
    return fail_text("system proxy relay must use the internal SOCKS5 route");
  constexpr size_t kCredentialLen = 64;
  bool credential_ok = at == kPrefix.size() + kCredentialLen;
  for (size_t i = kPrefix.size(); credential_ok && i < at; ++i) credential_ok = is_hex(url[i]);
  if (!credential_ok) return fail_text("system proxy relay credential is invalid");
  std::string_view after = url.substr(at + 1);
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!after.starts_with(kLoopback))
    return fail_text("system proxy relay must bind to IPv4 loopback");
  std::string_view port = after.substr(kLoopback.size());
  bool port_ok = !port.empty();
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) {
      port_ok = false;
      break;
    }
    value = value * 10 + unsigned(c - '0');
  }
  if (!port_ok || value < 1 || value > 65535)
    return fail_text("system proxy relay port is invalid");
  RelaySlot& slot = relay_slot();
  std::unique_lock lock(slot.mu);
  slot.url = std::string(url);
  return {};
}

void reset_for_tests() {
  apply_from_settings(nullptr);
  RelaySlot& slot = relay_slot();
  std::unique_lock lock(slot.mu);
  slot.url.reset();
}

}  // namespace network_proxy
