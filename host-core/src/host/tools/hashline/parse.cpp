#include "tools/hashline/parse.h"

#include <fmt/core.h>

#include "text/case.h"
#include "text/whitespace.h"
#include "tools/hashline/tag.h"

namespace tools::hashline::parse {
namespace {

constexpr const char* kParseFailed = "EDIT_PARSE_FAILED";
constexpr const char* kEmptyOps = "ops is empty; supply at least one PUT, CUT, REM, or MV";

std::unexpected<ToolError> parse_failed(std::string message) {
  return tool_fail(kParseFailed, std::move(message));
}

// The lines of the ops text: split at LF, without the empty piece after a closing LF.
std::vector<std::string_view> ops_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      if (pos < text.size()) lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

bool is_register_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// The locator and optional register of a PUT or CUT header; `keyword` names the operation in
// the messages.
struct Target {
  Locator locator;
  std::optional<std::string> reg;
};

ToolResult<Target> parse_target(std::string_view keyword, std::string_view raw,
                                const std::vector<std::string_view>& tokens) {
  if (tokens.size() < 2) return parse_failed(fmt::format("{} requires a locator", keyword));
  Target t;
  auto loc = parse_locator(tokens[1]);
  if (!loc) return std::unexpected(std::move(loc.error()));
  t.locator = *loc;
  if (tokens.size() >= 3) {
    auto reg = parse_register(tokens[2]);
    if (!reg) return std::unexpected(std::move(reg.error()));
    t.reg = std::move(*reg);
  }
  if (tokens.size() > 3) {
    return parse_failed(fmt::format("unexpected token in {} header: {}", keyword, raw));
  }
  return t;
}

}  // namespace

ToolResult<uint32_t> parse_line(std::string_view s) {
  const bool digits =
      !s.empty() && s.front() != '0' && s.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits)
    return parse_failed(fmt::format("line number must be a positive integer, got {}", s));
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return parse_failed(fmt::format("line number out of range: {}", s));
  }
  return static_cast<uint32_t>(v);
}

ToolResult<Locator> parse_locator(std::string_view token) {
  Locator loc;
  auto single = [&](Locator::Kind kind, std::string_view digits) -> ToolResult<Locator> {
    auto n = parse_line(digits);
    if (!n) return std::unexpected(std::move(n.error()));
    loc.kind = kind;
    loc.first = loc.last = *n;
    return loc;
  };
  if (token == ">$") {
    loc.kind = Locator::kEnd;
    return loc;
  }
  if (token.starts_with('<')) return single(Locator::kBefore, token.substr(1));
  if (token.starts_with('>')) {
    if (token.size() > 1 && token.ends_with('*')) {
      return single(Locator::kAfterBlock, token.substr(1, token.size() - 2));
    }
    return single(Locator::kAfter, token.substr(1));
  }
  if (token.ends_with('*')) return single(Locator::kBlock, token.substr(0, token.size() - 1));

  const size_t sep = token.find(".=");
  if (sep == std::string_view::npos) {
    return parse_failed(
        fmt::format("invalid locator {}; expected N.=M, N*, <N, >N, >$, or >N*", token));
  }
  auto first = parse_line(token.substr(0, sep));
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = parse_line(token.substr(sep + 2));
  if (!last) return std::unexpected(std::move(last.error()));
  if (*last < *first) {
    return tool_fail("EDIT_RANGE_INVALID", fmt::format("reversed range {}.={}", *first, *last));
  }
  loc.kind = Locator::kRange;
  loc.first = *first;
  loc.last = *last;
  return loc;
}

ToolResult<std::string> parse_register(std::string_view token) {
  if (!token.starts_with('@')) {
    return parse_failed(fmt::format("register must start with @, got {}", token));
  }
  const std::string_view name = token.substr(1);
  bool ok = !name.empty() && name.size() <= kMaxRegisterName;
  for (char c : name) ok = ok && is_register_char(c);
  if (!ok) return parse_failed(fmt::format("invalid register name {}", token));
  return std::string(name);
}

ToolResult<ParsedOps> parse_ops(std::string_view ops_text) {
  if (ops_text.size() > kMaxOpsBytes) {
    return tool_fail("INVALID_ARGUMENT", fmt::format("ops payload exceeds {} bytes", kMaxOpsBytes));
  }
  const std::vector<std::string_view> lines = ops_lines(ops_text);
  if (lines.empty()) return parse_failed(kEmptyOps);

  ParsedOps out;
  size_t i = 0;
  if (auto h = tag::parse_section_header(lines[0])) {
    out.header = OpsHeader{std::move(h->path), std::string(h->tag)};
    out.header->tag = text::to_upper_ascii(out.header->tag);
    i = 1;
  }

  while (i < lines.size()) {
    const std::string_view raw = lines[i];
    if (text::is_blank(raw)) {
      ++i;
      continue;
    }
    if (raw.front() == '-' || raw.front() == '+') {
      return parse_failed(
          fmt::format("body or context row without a header at op line {}: {}", i + 1, raw));
    }

    std::string_view s = raw;
    while (s.ends_with('\r')) s.remove_suffix(1);
    const bool has_colon = s.ends_with(':');
    if (has_colon) s.remove_suffix(1);
    s = text::trim_end(s);
    const std::vector<std::string_view> tokens = text::split_white_space(s);
    if (tokens.empty()) return parse_failed("empty operation header");
    const std::string_view keyword = tokens[0];

    ParsedOp op;
    if (keyword == "MV") {
      if (has_colon) return parse_failed("MV takes no body; drop the colon");
      const size_t after = static_cast<size_t>(keyword.data() - s.data()) + keyword.size();
      std::string_view dest = text::trim(s.substr(after));
      if (dest.empty()) return parse_failed("MV requires a dest path");
      // A lone quote character both opens and closes, and leaves nothing between.
      if (is_quote(dest.front()) && dest.back() == dest.front()) {
        dest = dest.size() >= 2 ? dest.substr(1, dest.size() - 2) : std::string_view();
        if (dest.empty()) return parse_failed("MV dest is empty");
      }
      op.kind = ParsedOp::kMv;
      op.dest = std::string(dest);
      ++i;
    } else if (keyword == "PUT") {
      auto target = parse_target("PUT", raw, tokens);
      if (!target) return std::unexpected(std::move(target.error()));
      op.kind = ParsedOp::kPut;
      op.locator = target->locator;
      op.reg = std::move(target->reg);
      ++i;
      if (has_colon) {
        if (op.reg) {
          return parse_failed("a register paste takes no body rows; drop the trailing colon");
        }
        while (i < lines.size() && lines[i].starts_with('+')) {
          op.rows.emplace_back(lines[i].substr(1));
          ++i;
        }
        if (op.rows.empty()) {
          return parse_failed(
              "PUT with a colon requires at least one + body row; use CUT to delete");
        }
      } else if (!op.reg) {
        size_t j = i;
        while (j < lines.size() && text::is_blank(lines[j])) ++j;
        if (j < lines.size() && lines[j].starts_with('+')) {
          return parse_failed(fmt::format(
              "PUT header `{}` is missing a trailing `:` before + body rows; use `{}:`", raw, raw));
        }
        return parse_failed("PUT without a body must paste a register (`PUT <1 @name`)");
      }
    } else if (keyword == "CUT") {
      if (has_colon) return parse_failed("CUT takes no body; drop the colon");
      auto target = parse_target("CUT", raw, tokens);
      if (!target) return std::unexpected(std::move(target.error()));
      op.kind = ParsedOp::kCut;
      op.locator = target->locator;
      op.reg = std::move(target->reg);
      ++i;
    } else if (keyword == "REM") {
      if (has_colon) return parse_failed("REM takes no body; drop the colon");
      if (tokens.size() > 1) return parse_failed("REM takes no arguments");
      op.kind = ParsedOp::kRem;
      ++i;
    } else {
      return parse_failed(
          fmt::format("unknown operation {}; expected PUT, CUT, REM, or MV", keyword));
    }
    out.ops.push_back(std::move(op));
  }

  if (out.ops.empty()) return parse_failed(kEmptyOps);
  if (out.ops.size() > kMaxOps) {
    return tool_fail("INVALID_ARGUMENT", fmt::format("ops exceeds {} operations", kMaxOps));
  }
  return out;
}

}  // namespace tools::hashline::parse
