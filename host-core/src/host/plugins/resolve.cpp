#include "plugins/resolve.h"

#include <charconv>

#include "plugins/install/curl_child.h"
#include "plugins/install/scratch.h"
#include "platform/fd.h"
#include "runtime/sleep.h"
#include "common/network_proxy.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace plugins::resolve {

namespace {

constexpr std::string_view kResolvePath = "/api/v1/download/resolve";
constexpr uint64_t kMaxRetryDelay = 60;

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view word_for(const json::Value* code) {
  if (code == nullptr || !code->is_string()) return "PLUGIN_NETWORK";
  const std::string& c = code->get_ref<const std::string&>();
  if (c == "BAD_BODY" || c == "BAD_REQUEST" || c == "METHOD" || c == "PLUGIN_REQUIRED")
    return "PLUGIN_MARKET_INVALID";
  if (c == "NOT_FOUND") return "PLUGIN_MARKET_NOT_FOUND";
  if (c == "NOT_PUBLISHED") return "PLUGIN_MARKET_NOT_PUBLISHED";
  if (c == "PLUGIN_ARCHIVED") return "PLUGIN_MARKET_ARCHIVED";
  if (c == "TOO_MANY_REQUESTS") return "PLUGIN_MARKET_RATE_LIMITED";
  if (c == "NO_DOWNLOAD_SOURCE") return "PLUGIN_MARKET_NO_SOURCE";
  return "PLUGIN_NETWORK";
}

AttemptFailure no_retry(Error e) { return AttemptFailure{std::move(e), std::nullopt}; }

}  // namespace

const json::RecordFields<ResolvedMirror>& json_record_fields(const ResolvedMirror*) {
  using R = ResolvedMirror;
  static const json::RecordFields<R> record_fields(
      "ResolvedMirror", {json::defaulted("source", &R::source), json::required("url", &R::url)});
  return record_fields;
}

const json::RecordFields<ResolvedDownload>& json_record_fields(const ResolvedDownload*) {
  using R = ResolvedDownload;
  static const json::RecordFields<R> record_fields(
      "ResolvedDownload",
      {json::required("sha256", &R::sha256), json::defaulted("sizeBytes", &R::size_bytes),
       json::defaulted("downloads", &R::downloads)});
  return record_fields;
}

Result<std::string> endpoint_for(std::string_view catalog_url) {
  auto refused = [&] {
    return fail("PLUGIN_NETWORK", std::string(catalog_url) + " is not an http(s) catalog");
  };
  const size_t sep = catalog_url.find("://");
  if (sep == std::string_view::npos) return refused();
  const std::string_view scheme = catalog_url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return refused();
  const std::string_view rest = catalog_url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refused();
  return std::string(scheme) + "://" + std::string(authority) + std::string(kResolvePath);
}

std::string request_body(std::string_view device_id, std::string_view plugin_id,
                         std::string_view version) {
  // Keys in ascending order already, so the generic compact writer keeps them as declared.
  json::Value body = json::Value::object();
  body["deviceId"] = std::string(device_id);
  body["pluginId"] = std::string(plugin_id);
  body["version"] = std::string(version);
  return body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

uint16_t parse_status(std::string_view text) {
  auto value = parse_unsigned(text::trim(text));
  if (!value || *value > 0xffff) return 0;
  return static_cast<uint16_t>(*value);
}

uint64_t retry_delay_seconds(std::string_view headers) {
  size_t at = 0;
  while (at <= headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::to_lower_ascii(text::trim(line.substr(0, colon))) != "retry-after") continue;
    auto value = parse_unsigned(text::trim(line.substr(colon + 1)));
    if (value && *value > 0) return std::min(*value, kMaxRetryDelay);
    return 1;
  }
  return 1;
}

std::expected<ResolvedDownload, AttemptFailure> interpret_answer(uint16_t status,
                                                                 std::string_view body,
                                                                 std::string_view headers) {
  if (status == 200) {
    auto answer = json::read_record<ResolvedDownload>(body);
    if (!answer) {
      return std::unexpected(
          no_retry(err("PLUGIN_MARKET_INVALID",
                       "the plugin center's answer is not readable: " + answer.error().message)));
    }
    if (text::trim(answer->sha256).empty())
      return std::unexpected(
          no_retry(err("PLUGIN_MARKET_INVALID", "the plugin center named no digest")));
    if (answer->downloads.empty()) {
      return std::unexpected(
          no_retry(err("PLUGIN_MARKET_INVALID", "the plugin center listed no download")));
    }
    return std::move(*answer);
  }
  const json::Value* code = nullptr;
  std::string message = "no reason given";
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      if (auto c = error->find("code"); c != error->end()) code = &*c;
      if (auto m = error->find("message"); m != error->end() && m->is_string()) {
        std::string_view trimmed = text::trim(m->get_ref<const std::string&>());
        if (!trimmed.empty()) message = std::string(trimmed);
      }
    }
  }
  AttemptFailure failure;
  failure.error =
      err(word_for(code), "the plugin center answered " + std::to_string(status) + ": " + message);
  if (status == 429) failure.retry_after_seconds = retry_delay_seconds(headers);
  return std::unexpected(std::move(failure));
}

std::vector<std::string> curl_arguments(std::string_view endpoint,
                                        const std::filesystem::path& body_file,
                                        const std::filesystem::path& answer_file,
                                        const std::filesystem::path& header_file,
                                        size_t* proxy_at) {
  auto path_text = [](const std::filesystem::path& p) { return text::to_utf8_lossy(p.native()); };
  std::vector<std::string> args = {"--silent",
                                   "--show-error",
                                   "--request",
                                   "POST",
                                   "--header",
                                   "Content-Type: application/json",
                                   "--header",
                                   "Accept: application/json",
                                   "--data-binary",
                                   "@" + path_text(body_file),
                                   "--output",
                                   path_text(answer_file),
                                   "--dump-header",
                                   path_text(header_file),
                                   "--write-out",
                                   "%{http_code}",
                                   "--max-time",
                                   "30",
                                   "--max-redirs",
                                   "3",
                                   "--location",
                                   "--post301",
                                   "--post302",
                                   "--post303",
                                   "--user-agent",
                                   "velt-host-core"};
  if (proxy_at) *proxy_at = args.size();
  const char* protocols = endpoint.starts_with("https://") ? "=https" : "=http,https";
  args.insert(args.end(), {"--proto", protocols, "--proto-redir", protocols, "--",
                           std::string(endpoint)});
  return args;
}

std::expected<ResolvedDownload, AttemptFailure> resolve_once(std::string_view endpoint,
                                                             std::string_view body) {
  auto body_file = install::create_scratch_file();
  if (!body_file) return std::unexpected(no_retry(std::move(body_file.error())));
  if (auto wrote = platform::write_all(body_file->fd(), body); !wrote) {
    return std::unexpected(no_retry(
        std::move(wrote.error()).context("write resolve body for " + std::string(endpoint))));
  }
  auto answer_file = install::create_scratch_file();
  if (!answer_file) return std::unexpected(no_retry(std::move(answer_file.error())));
  auto header_file = install::create_scratch_file();
  if (!header_file) return std::unexpected(no_retry(std::move(header_file.error())));

  size_t proxy_at = 0;
  std::vector<std::string> args = curl_arguments(endpoint, body_file->path(), answer_file->path(),
                                                 header_file->path(), &proxy_at);
  const std::string proxy_config = network_proxy::curl_proxy_config();
  args = install::curl_args_with_proxy(std::move(args), proxy_at, proxy_config);
  auto ran = install::run_curl(install::curl_program(), args, proxy_config, {});
  if (!ran) {
    if (ran.error().kind == install::CurlFailure::kNotStarted) {
      return std::unexpected(
          no_retry(err("PLUGIN_NETWORK", "curl is required to reach the plugin center: " +
                                             ran.error().error.message)));
    }
    return std::unexpected(
        no_retry(err("PLUGIN_NETWORK", "resolve request failed for " + std::string(endpoint) +
                                           ": " + ran.error().error.message)));
  }
  if (!ran->status.success()) {
    return std::unexpected(no_retry(err(
        "PLUGIN_NETWORK", "resolve request failed for " + std::string(endpoint) + ": " +
                              std::string(text::trim_end(install::decode_curl_output(ran->err))))));
  }
  const uint16_t status = parse_status(install::decode_curl_output(ran->out));
  const std::string answer = answer_file->read_all().value_or(std::string());
  std::string headers = header_file->read_all().value_or(std::string());
  if (!text::is_valid_utf8(headers)) headers.clear();
  return interpret_answer(status, answer, headers);
}

Result<ResolvedDownload> request(std::string_view catalog_url, std::string_view device_id,
                                 std::string_view plugin_id, std::string_view version,
                                 const RetrySleep& sleep) {
  auto endpoint = endpoint_for(catalog_url);
  if (!endpoint) return fail(std::move(endpoint.error()));
  const std::string body = request_body(device_id, plugin_id, version);
  auto first = resolve_once(*endpoint, body);
  if (first) return std::move(*first);
  if (!first.error().retry_after_seconds) return fail(std::move(first.error().error));
  const std::chrono::seconds delay(*first.error().retry_after_seconds);
  if (sleep) {
    sleep(delay);
  } else {
    runtime::sleep_for(delay);
  }
  auto second = resolve_once(*endpoint, body);
  if (second) return std::move(*second);
  return fail(std::move(second.error().error));
}

bool is_recoverable(const Error& error) { return error.code == "PLUGIN_NETWORK"; }

}  // namespace plugins::resolve
