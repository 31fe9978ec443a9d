#include "providers/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "json/params.h"
#include "text/case.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace providers::validation {

namespace {

using json::Value;

constexpr std::string_view kReservedHeaders[] = {"te",
                                                 "host",
                                                 "cookie",
                                                 "trailer",
                                                 "upgrade",
                                                 "api-key",
                                                 "x-api-key",
                                                 "set-cookie",
                                                 "connection",
                                                 "keep-alive",
                                                 "content-type",
                                                 "authorization",
                                                 "content-length",
                                                 "transfer-encoding",
                                                 "chatgpt-account-id",
                                                 "x-opencode-session",
                                                 "proxy-authorization"};

Error headers_invalid(std::string_view description) { return err("HEADERS_INVALID", description); }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII letters and digits, then also '-'; nothing else (no underscore, dot or other sign).
bool is_allowed_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool is_reserved(std::string_view name) {
  return std::any_of(std::begin(kReservedHeaders), std::end(kReservedHeaders),
                     [&](std::string_view r) { return text::equals_ignore_ascii_case(name, r); });
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII-only trim of trim_header: for ASCII text the two agree.
std::string_view trim_ascii_header(std::string_view s) {
  const auto is_trim = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim(s.back())) s.remove_suffix(1);
  return s;
}

bool is_latin1_printable(char32_t c) {
  return c == U'\t' || (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFF);
}

// How a refused value character is shown: "U+001B" for a control character, otherwise the
// character itself followed by " (U+20AC)".
std::string describe_char(char32_t c) {
  const std::string code = fmt::format("U+{:04X}", static_cast<uint32_t>(c));
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return code;
  std::string out;
  text::append_utf8(out, c);
  return out + " (" + code + ")";
}

bool contains_cr_or_lf(std::string_view s) { return s.find_first_of("\r\n") != s.npos; }

const Value* limit_member(const ParsedConfig& doc, std::string_view name) {
  const Value* root = doc.object();
  if (!root) return nullptr;
  const Value* limits = json::member(*root, "limits");
  return limits ? json::member(*limits, name) : nullptr;
}

}  // namespace

bool is_header_trim(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_header(std::string_view s) {
  size_t start = s.size();
  size_t end = s.size();
  bool kept = false;
  for (size_t i = 0; i < s.size();) {
    const text::Utf8Unit u = text::decode_utf8_unit(s, i);
    if (u.kind != text::Utf8Unit::kValid || !is_header_trim(u.scalar)) {
      if (!kept) start = i;
      kept = true;
      end = i + u.length;
    }
    i += u.length;
  }
  return kept ? s.substr(start, end - start) : s.substr(s.size());
}

std::string fold_fullwidth(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const text::Utf8Unit u = text::decode_utf8_unit(s, i);
    if (u.kind == text::Utf8Unit::kValid && u.scalar >= 0xFF01 && u.scalar <= 0xFF5E) {
      out.push_back(static_cast<char>(u.scalar - 0xFEE0));
    } else if (u.kind == text::Utf8Unit::kValid && u.scalar == 0x3000) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, u.length));
    }
    i += u.length;
  }
  return out;
}

Result<std::optional<Header>> normalize_one_header(std::string_view name_in,
                                                   std::string_view value_in) {
  // Stored headers are nearly always plain ASCII: they need no decoding, and no folding since
  // every folded character lies outside ASCII.
  const bool ascii = is_ascii(name_in) && is_ascii(value_in);
  const std::string_view name = ascii ? trim_ascii_header(name_in) : trim_header(name_in);
  std::string value =
      ascii ? std::string(trim_ascii_header(value_in)) : fold_fullwidth(trim_header(value_in));
  if (name.empty()) {
    if (!value.empty()) return fail(headers_invalid("header name is required"));
    return std::optional<Header>();
  }
  if (name.size() > kMaxHeaderNameBytes) return fail(headers_invalid("header name is too long"));
  if (value.size() > kMaxHeaderValueBytes) return fail(headers_invalid("header value is too long"));
  if (contains_cr_or_lf(name) || contains_cr_or_lf(value)) {
    return fail(headers_invalid("must not contain CR or LF"));
  }
  if (!is_allowed_name(name)) {
    return fail(headers_invalid(fmt::format("header name \"{}\" is not allowed", name)));
  }
  if (is_reserved(name))
    return fail(headers_invalid(fmt::format("header \"{}\" is reserved", name)));
  size_t index = 0;
  for (size_t i = 0; i < value.size(); ++index) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '\t' || (byte >= 0x20 && byte <= 0x7E)) {
      ++i;
      continue;
    }
    const text::Utf8Unit u = text::decode_utf8_unit(value, i);
    if (u.kind != text::Utf8Unit::kValid || !is_latin1_printable(u.scalar)) {
      return fail(headers_invalid(fmt::format(
          "header \"{}\" value has {} at character index {}; header values must be printable "
          "Latin-1",
          name, describe_char(u.scalar), index)));
    }
    i += u.length;
  }
  if (value.empty()) return std::optional<Header>();
  return std::optional<Header>(Header{std::string(name), std::move(value)});
}

Result<HeaderMap> normalize_headers_input(const HeaderMap& headers) {
  HeaderMap out;
  std::set<std::string> lowered;
  for (const auto& [name, value] : headers) {
    auto one = normalize_one_header(name, value);
    if (!one) return fail(std::move(one.error()));
    if (!*one) continue;
    Header& h = **one;
    if (!lowered.insert(text::to_lower_ascii(h.name)).second) {
      return fail(headers_invalid(fmt::format("duplicate header \"{}\"", h.name)));
    }
    out.insert_or_assign(std::move(h.name), std::move(h.value));
  }
  if (out.size() > kMaxHeaders) return fail(headers_invalid("at most 32 headers"));
  return out;
}

HeaderMap storable_headers(const HeaderMap& headers) {
  std::map<std::string, Header> by_lower;  // ordered by lower-cased name
  for (const auto& [name, value] : headers) {
    auto one = normalize_one_header(name, value);
    if (!one || !*one) continue;
    by_lower.insert_or_assign(text::to_lower_ascii((*one)->name), std::move(**one));
  }
  HeaderMap out;
  for (auto& [lower, h] : by_lower) {
    if (out.size() == kMaxHeaders) break;
    out.insert_or_assign(std::move(h.name), std::move(h.value));
  }
  return out;
}

Status validate_model_aliases(const std::vector<model::ModelBinding>& bindings) {
  for (const auto& b : bindings) {
    if (!b.alias) continue;
    if (text::char_count(text::trim(*b.alias)) > kMaxAliasChars) {
      return fail("MODEL_ALIAS_TOO_LONG",
                  fmt::format("alias for model \"{}\" exceeds {} characters", text::trim(b.id),
                              kMaxAliasChars));
    }
  }
  return {};
}

std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& levels) {
  std::vector<std::string> out;
  for (const auto& entry : levels) {
    const std::string_view level = text::trim(entry);
    const bool known = std::find(std::begin(kThinkingLevels), std::end(kThinkingLevels), level) !=
                       std::end(kThinkingLevels);
    if (known && std::find(out.begin(), out.end(), level) == out.end()) out.emplace_back(level);
  }
  return out;
}

bool is_normal_thinking_levels(const std::vector<std::string>& levels) {
  for (size_t i = 0; i < levels.size(); ++i) {
    const bool known = std::find(std::begin(kThinkingLevels), std::end(kThinkingLevels),
                                 levels[i]) != std::end(kThinkingLevels);
    if (!known || std::find(levels.begin(), levels.begin() + i, levels[i]) != levels.begin() + i)
      return false;
  }
  return true;
}

std::optional<uint32_t> config_limit_u32(std::string_view doc, std::string_view name) {
  return config_limit_u32(ParsedConfig(doc), name);
}

std::optional<uint32_t> config_limit_u32(const ParsedConfig& doc, std::string_view name) {
  const Value* v = limit_member(doc, name);
  if (!v) return std::nullopt;
  const std::optional<uint64_t> n = json::as_u64(*v);
  if (!n || *n == 0 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<double> config_limit_f64(std::string_view doc, std::string_view name) {
  return config_limit_f64(ParsedConfig(doc), name);
}

std::optional<double> config_limit_f64(const ParsedConfig& doc, std::string_view name) {
  const Value* v = limit_member(doc, name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string fold_model_id(std::string_view id) { return text::to_lower(text::trim(id)); }

std::vector<std::string> discovered_model_ids(
    const std::vector<model::DiscoveredModelInput>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    const std::string_view id = text::trim(m.model_id);
    if (!id.empty()) out.emplace_back(id);
  }
  return out;
}

std::vector<std::string> dropped_binding_ids(const std::vector<model::ModelBinding>& current,
                                             const std::vector<model::ModelBinding>& next) {
  std::set<std::string> kept;
  for (const auto& b : next) kept.insert(fold_model_id(b.id));
  std::vector<std::string> out;
  for (const auto& b : current) {
    if (!kept.contains(fold_model_id(b.id))) out.push_back(b.id);
  }
  return out;
}

}  // namespace providers::validation
