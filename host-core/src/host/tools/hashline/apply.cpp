#include "tools/hashline/apply.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "text/case.h"
#include "tools/hashline/plan.h"
#include "tools/hashline/provenance.h"
#include "tools/hashline/tag.h"

namespace tools::hashline::apply {
namespace {

using parse::Locator;
using parse::ParsedOp;

// The number of leading bytes `a` and `b` share; memcmp passes over equal stretches quickly.
size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kStep = 4096;
  size_t i = 0;
  while (i + kStep <= n && std::memcmp(a.data() + i, b.data() + i, kStep) == 0) i += kStep;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The number of leading bytes the text made of `pieces` shares with `old`; `equal` tells whether
// the two are the same text. A piece that is the stretch of `old` at its own place is not
// compared byte by byte.
size_t common_with_pieces(std::span<const std::string_view> pieces, std::string_view old,
                          bool& equal) {
  size_t at = 0;
  for (std::string_view p : pieces) {
    if (p.data() == old.data() + at && p.size() <= old.size() - at) {
      at += p.size();
      continue;
    }
    const size_t c = common_prefix(p, old.substr(at));
    at += c;
    if (c < p.size()) {
      equal = false;
      return at;
    }
  }
  equal = at == old.size();
  return at;
}

ToolError no_change() {
  return ToolError("EDIT_NO_CHANGE",
                   "apply produced identical text; widen or shrink the range so it names changed "
                   "lines only");
}

// Step of the engine that resolves register pastes and checks (and keeps) every CUT capture
// that lies inside the file, in operation order, so a paste sees a cut made earlier in the
// same call. Register writes stay even when a later step refuses the call.
ToolResult<void> resolve_registers(std::vector<ParsedOp>& ops,
                                   const std::vector<std::string_view>& lines,
                                   const std::optional<store::HashlineContext>& ctx) {
  const bool with_store = ctx && ctx->store;
  for (ParsedOp& op : ops) {
    if (op.kind == ParsedOp::kPut && op.reg) {
      std::optional<std::vector<std::string>> pasted;
      if (with_store) pasted = ctx->store->get_register(ctx->session_id, *op.reg);
      if (!pasted) {
        return tool_fail("EDIT_REGISTER_EMPTY",
                         fmt::format("register @{} is empty; CUT into it first", *op.reg));
      }
      op.rows = std::move(*pasted);
      continue;
    }
    if (op.kind != ParsedOp::kCut || op.locator.kind != Locator::kRange ||
        op.locator.last > lines.size()) {
      continue;
    }
    const size_t first = op.locator.first - 1;
    const size_t count = static_cast<size_t>(op.locator.last) - op.locator.first + 1;
    if (count > kMaxCutLines) {
      return tool_fail("INVALID_ARGUMENT",
                       fmt::format("CUT capture exceeds {} lines", kMaxCutLines));
    }
    size_t bytes = 0;
    for (size_t i = first; i < first + count; ++i) bytes += lines[i].size() + 1;
    if (bytes > kMaxCutBytes) {
      return tool_fail("INVALID_ARGUMENT",
                       fmt::format("CUT capture exceeds {} bytes", kMaxCutBytes));
    }
    if (!op.reg) continue;
    if (!with_store) {
      return tool_fail("EDIT_REGISTER_EMPTY",
                       fmt::format("named register @{} needs a session snapshot store", *op.reg));
    }
    ctx->store->put_register(
        ctx->session_id, *op.reg,
        std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(first),
                                 lines.begin() + static_cast<ptrdiff_t>(first + count)));
  }
  return {};
}

// The refusal of a stale tag for operations that depend on line positions.
ToolError stale_tag_error(std::string_view display_path, std::string_view path_key,
                          const std::string& tag, const std::string& live_tag, const Plan& plan,
                          const std::optional<store::HashlineContext>& ctx) {
  nlohmann::json extra = {{"liveTag", live_tag}, {"expectedTag", tag}};
  if (ctx && ctx->store && !ctx->store->lookup_tag(ctx->session_id, path_key, tag)) {
    return ToolError("EDIT_TAG_UNKNOWN",
                     fmt::format("tag {} is well-formed but this session never recorded it for "
                                 "{}; Read the file and retry with the live tag {}",
                                 tag, display_path, live_tag))
        .with_extra(std::move(extra));
  }
  extra["anchors"] = provenance_anchors(plan).to_vector();
  return ToolError("EDIT_TAG_MISMATCH",
                   fmt::format("tag {} does not hash the live file (live tag {}); Read {} and "
                               "retry with the live tag",
                               tag, live_tag, display_path))
      .with_extra(std::move(extra));
}

// Provenance against the version of the file this session recorded with the live text; a
// complete reveal marks the revealed lines seen before the refusal goes back.
ToolResult<void> check_recorded_provenance(std::string_view path_key, const std::string& live_text,
                                           const std::vector<std::string_view>& lines,
                                           const Plan& plan, const store::HashlineContext& ctx) {
  const auto snapshot = ctx.store->latest_matching_text(ctx.session_id, path_key, live_text);
  if (!snapshot || !snapshot->seen) return {};
  auto checked = check_provenance(lines, provenance_anchors(plan), *snapshot->seen);
  if (checked) return {};
  const nlohmann::json& extra = checked.error().extra;
  if (extra.value("merged", false)) {
    LineSet revealed;
    for (const auto& entry : extra.at("unseenLines")) {
      revealed.insert(entry.at("line").get<uint32_t>());
    }
    ctx.store->merge_seen_lines(ctx.session_id, path_key, live_text, revealed);
  }
  return checked;
}

}  // namespace

ToolResult<EditSuccess> apply_edit(std::string_view display_path, std::string_view path_key,
                                   std::string_view given_tag, std::string_view ops_text,
                                   std::string_view file_bytes,
                                   const std::optional<store::HashlineContext>& ctx) {
  return apply_edit(
      display_path, path_key, given_tag, ops_text,
      LiveText{tag::normalize_file(file_bytes), std::nullopt, nullptr, false, std::nullopt}, ctx);
}

ToolResult<EditSuccess> apply_edit(std::string_view display_path, std::string_view path_key,
                                   std::string_view given_tag, std::string_view ops_text,
                                   LiveText live,
                                   const std::optional<store::HashlineContext>& ctx) {
  if (!tag::is_tag_form(given_tag)) {
    return tool_fail("EDIT_TAG_REQUIRED",
                     "tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or "
                     "Edit result");
  }
  const std::string tag = text::to_upper_ascii(given_tag);

  auto parsed = parse::parse_ops(ops_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->header && (parsed->header->path != display_path || parsed->header->tag != tag)) {
    return tool_fail("INVALID_ARGUMENT",
                     fmt::format("ops header [{}#{}] disagrees with path={} tag={}",
                                 parsed->header->path, parsed->header->tag, display_path, tag));
  }
  std::vector<ParsedOp>& ops = parsed->ops;

  tag::NormalizedFile& file = live.file;
  // Marks taken while hashing the live text let the edited text be hashed from its first change.
  std::string live_tag;
  if (live.tag) {
    live_tag = std::move(*live.tag);
  } else {
    auto marks = std::make_shared<tag::TagMarks>();
    live_tag = tag::tag_of_lf_text(file.text, marks.get());
    live.marks = std::move(marks);
  }
  const std::vector<std::string_view> lines =
      live.lines ? std::move(*live.lines) : tag::split_lines(file.text);
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(lines.size(), UINT32_MAX - 1));
  const bool trailing = !file.text.empty() && file.text.back() == '\n';

  if (auto ok = resolve_registers(ops, lines, ctx); !ok)
    return std::unexpected(std::move(ok.error()));

  // Echoes are taken before planning, which consumes the rows.
  std::vector<std::string> applied = echo_ops(ops);
  const bool stable = position_stable(ops);
  auto plan = build_plan(ops, n);
  if (!plan) return std::unexpected(std::move(plan.error()));

  std::vector<std::string> warnings;
  if (live_tag != tag) {
    if (!stable) {
      return std::unexpected(stale_tag_error(display_path, path_key, tag, live_tag, *plan, ctx));
    }
    warnings.push_back(
        fmt::format("stale tag {} applied at file head/tail; live tag is {}", tag, live_tag));
  } else if (ctx && ctx->store) {
    if (auto ok = check_recorded_provenance(path_key, file.text, lines, *plan, *ctx); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  EditSuccess out;
  out.crlf = file.crlf;
  out.bom = file.bom;
  out.applied = std::move(applied);
  out.warnings = std::move(warnings);
  if (plan->remove) {
    out.text = std::move(file.text);
    out.tag = tag;
    out.remove = true;
    return out;
  }
  if (live.render_later && live.hash_later && !plan->move_to && !file.crlf && !file.bom &&
      file.text.size() >= kRenderLaterMinBytes) {
    auto kept = std::make_unique<const Plan>(std::move(*plan));
    std::vector<std::string_view> pieces = render_pieces(*kept, lines, trailing);
    bool equal = false;
    const size_t common = common_with_pieces(pieces, file.text, equal);
    if (equal) {
      return tool_fail(no_change());
    }
    out.rendered = false;
    out.pieces = std::move(pieces);
    out.plan = std::move(kept);
    out.old_text = std::move(file.text);
    out.common = common;
    out.marks = std::move(live.marks);
    return out;
  }
  std::string new_text = render_plan(*plan, lines, trailing);
  const size_t common = common_prefix(new_text, file.text);
  if (common == new_text.size() && common == file.text.size() && !plan->move_to) {
    return tool_fail(no_change());
  }
  if (live.hash_later) {
    out.common = common;
    out.marks = std::move(live.marks);
  } else {
    const tag::TagMarks none;
    out.tag = tag::tag_of_edited_text(new_text, common, live.marks ? *live.marks : none);
  }
  out.text = std::move(new_text);
  out.move_to = std::move(plan->move_to);
  return out;
}

}  // namespace tools::hashline::apply
