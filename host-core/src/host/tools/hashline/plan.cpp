#include "tools/hashline/plan.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace tools::hashline::apply {
namespace {

using parse::Locator;
using parse::ParsedOp;

constexpr const char* kRangeInvalid = "EDIT_RANGE_INVALID";

struct Claims {
  LineSet lines;
  LineSet gaps;
  uint64_t ir_total = 0;
};

ToolResult<void> validate_line(uint32_t line, uint32_t n) {
  if (n > 0) {
    if (line < 1 || line > n) {
      return tool_fail(kRangeInvalid,
                       fmt::format("line {} is out of bounds (file has {} lines)", line, n));
    }
  } else if (line != 1) {
    return tool_fail(kRangeInvalid, fmt::format("line {} is out of bounds in an empty file", line));
  }
  return {};
}

ToolResult<void> claim_range(Claims& c, uint32_t first, uint32_t last, uint32_t n) {
  if (auto ok = validate_line(first, n); !ok) return ok;
  if (auto ok = validate_line(last, n); !ok) return ok;
  if (auto taken = c.lines.first_in(first, last)) {
    return tool_fail(kRangeInvalid,
                     fmt::format("overlapping or duplicate anchor on line {}", *taken));
  }
  c.lines.insert_range(first, last);
  return {};
}

ToolResult<void> claim_insert(Claims& c, uint32_t gap) {
  if (c.gaps.contains(gap)) {
    return tool_fail(kRangeInvalid,
                     fmt::format("two ops target the same insert gap (index {})", gap));
  }
  c.gaps.insert(gap);
  return {};
}

ToolResult<void> bump_ir(Claims& c, uint64_t k) {
  const uint64_t next = c.ir_total + k;  // both far below overflow: k counts lines
  if (next > kMaxIrLines) {
    return tool_fail("EDIT_AMPLIFICATION_LIMIT",
                     fmt::format("lowering exceeded {} IR lines", kMaxIrLines));
  }
  c.ir_total = next;
  return {};
}

std::unexpected<ToolError> block_unresolved(const Locator& loc) {
  return tool_fail("EDIT_BLOCK_UNRESOLVED",
                   fmt::format("block locator on line {0} is not resolved in this release; use "
                               "PUT {0}.={0}: or a concrete range instead",
                               loc.first));
}

bool is_block(const Locator& loc) {
  return loc.kind == Locator::kBlock || loc.kind == Locator::kAfterBlock;
}

ToolResult<void> plan_put(Plan& plan, Claims& c, ParsedOp& op, uint32_t n) {
  const Locator& loc = op.locator;
  if (is_block(loc)) return block_unresolved(loc);
  if (auto ok = bump_ir(c, op.rows.size()); !ok) return ok;
  uint32_t gap = 0;
  switch (loc.kind) {
    case Locator::kRange:
      if (auto ok = claim_range(c, loc.first, loc.last, n); !ok) return ok;
      plan.removed.insert_range(loc.first, loc.last);
      plan.anchors.insert_range(loc.first, loc.last);
      gap = loc.first - 1;
      break;
    case Locator::kBefore:
      if (auto ok = validate_line(loc.first, n); !ok) return ok;
      plan.anchors.insert(loc.first == 1 ? kHeadAnchor : loc.first);
      gap = loc.first - 1;
      break;
    case Locator::kAfter:
      if (auto ok = validate_line(loc.first, n); !ok) return ok;
      plan.anchors.insert(loc.first);
      gap = loc.first;
      break;
    default:  // kEnd
      plan.anchors.insert(kEndAnchor);
      gap = n;
      break;
  }
  if (auto ok = claim_insert(c, gap); !ok) return ok;
  plan.insertions[gap] = std::move(op.rows);
  return {};
}

ToolResult<void> plan_cut(Plan& plan, Claims& c, const ParsedOp& op, uint32_t n) {
  const Locator& loc = op.locator;
  if (loc.kind == Locator::kRange) {
    if (auto ok = claim_range(c, loc.first, loc.last, n); !ok) return ok;
    if (auto ok = bump_ir(c, static_cast<uint64_t>(loc.last) - loc.first + 1); !ok) return ok;
    plan.removed.insert_range(loc.first, loc.last);
    plan.anchors.insert_range(loc.first, loc.last);
    return {};
  }
  if (is_block(loc)) return block_unresolved(loc);
  return tool_fail("EDIT_PARSE_FAILED", "CUT requires a range (N.=M) or a block (N*)");
}

}  // namespace

ToolResult<Plan> build_plan(std::vector<ParsedOp>& ops, uint32_t n) {
  Plan plan;
  Claims claims;
  for (ParsedOp& op : ops) {
    switch (op.kind) {
      case ParsedOp::kPut:
        if (auto ok = plan_put(plan, claims, op, n); !ok)
          return std::unexpected(std::move(ok.error()));
        break;
      case ParsedOp::kCut:
        if (auto ok = plan_cut(plan, claims, op, n); !ok)
          return std::unexpected(std::move(ok.error()));
        break;
      case ParsedOp::kRem:
        if (plan.remove) return tool_fail(kRangeInvalid, "duplicate REM in one call");
        plan.remove = true;
        break;
      case ParsedOp::kMv:
        if (plan.move_to) return tool_fail(kRangeInvalid, "duplicate MV in one call");
        plan.move_to = op.dest;
        break;
    }
  }
  if (plan.remove && plan.move_to) {
    return tool_fail(kRangeInvalid, "REM and MV cannot share one Edit call");
  }
  if (plan.remove && (!plan.insertions.empty() || !plan.removed.empty())) {
    return tool_fail(kRangeInvalid, "REM cannot combine with PUT or CUT");
  }
  return plan;
}

bool position_stable(const std::vector<ParsedOp>& ops) {
  return std::all_of(ops.begin(), ops.end(), [](const ParsedOp& op) {
    switch (op.kind) {
      case ParsedOp::kRem:
      case ParsedOp::kMv:
        return true;
      case ParsedOp::kPut:
        return op.locator.kind == Locator::kEnd ||
               (op.locator.kind == Locator::kBefore && op.locator.first == 1);
      default:
        return false;
    }
  });
}

LineSet provenance_anchors(const Plan& plan) {
  LineSet markers;
  markers.insert(kHeadAnchor);
  markers.insert(kEndAnchor);
  return plan.anchors.minus(markers);
}

std::vector<std::string_view> render_pieces(const Plan& plan,
                                            const std::vector<std::string_view>& lines,
                                            bool file_trailing) {
  static constexpr std::string_view kLf = "\n";
  const size_t n = lines.size();
  std::vector<std::string_view> out;
  bool any = false;
  auto separate = [&] {
    if (any) out.push_back(kLf);
    any = true;
  };
  auto emit_rows = [&](const std::vector<std::string>& rows) {
    for (const std::string& r : rows) {
      separate();
      out.push_back(r);
    }
  };

  auto ins = plan.insertions.begin();
  const auto& removed = plan.removed.runs();
  auto rem = removed.begin();
  size_t i = 0;  // index of the next old line (line i + 1)
  while (i < n) {
    if (ins != plan.insertions.end() && ins->first == i) {
      emit_rows(ins->second);
      ++ins;
    }
    while (rem != removed.end() && rem->last < i + 1) ++rem;
    const size_t next_gap = ins != plan.insertions.end() ? ins->first : n;
    if (rem != removed.end() && rem->first <= i + 1) {
      // Removed lines are skipped up to the run's end, stopping at a gap that has rows.
      i = std::min<size_t>({rem->last, next_gap, n});
      continue;
    }
    // Kept lines are one stretch of the old text up to the next removal or gap.
    size_t end = std::min(n, next_gap);
    if (rem != removed.end()) end = std::min<size_t>(end, rem->first - 1);
    separate();
    out.emplace_back(lines[i].data(), static_cast<size_t>(lines[end - 1].data() +
                                                          lines[end - 1].size() - lines[i].data()));
    i = end;
  }
  // Gaps at or past the end, in order (past it only in an empty file: gap 1 after gap 0).
  for (; ins != plan.insertions.end(); ++ins) emit_rows(ins->second);

  const bool trailing = n > 0 ? file_trailing : any;
  if (trailing) out.push_back(kLf);
  return out;
}

std::string join_pieces(std::span<const std::string_view> pieces) {
  size_t bytes = 0;
  for (std::string_view p : pieces) bytes += p.size();
  std::string out;
  out.resize_and_overwrite(bytes, [&](char* data, size_t) noexcept {
    size_t at = 0;
    for (std::string_view p : pieces) {
      std::memcpy(data + at, p.data(), p.size());
      at += p.size();
    }
    return bytes;
  });
  return out;
}

std::string render_plan(const Plan& plan, const std::vector<std::string_view>& lines,
                        bool file_trailing) {
  return join_pieces(render_pieces(plan, lines, file_trailing));
}

std::string locator_echo(const Locator& loc) {
  switch (loc.kind) {
    case Locator::kRange:
      return fmt::format("{}.={}:", loc.first, loc.last);
    case Locator::kBlock:
      return fmt::format("{}*:", loc.first);
    case Locator::kBefore:
      return fmt::format("<{}:", loc.first);
    case Locator::kAfter:
      return fmt::format(">{}:", loc.first);
    case Locator::kEnd:
      return ">$:";
    case Locator::kAfterBlock:
      return fmt::format(">{}*:", loc.first);
  }
  return {};
}

std::vector<std::string> echo_ops(const std::vector<ParsedOp>& ops) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const ParsedOp& op : ops) {
    switch (op.kind) {
      case ParsedOp::kPut:
        out.push_back("PUT " + locator_echo(op.locator));
        break;
      case ParsedOp::kCut:
        out.push_back("CUT " + locator_echo(op.locator));
        break;
      case ParsedOp::kRem:
        out.push_back("REM");
        break;
      case ParsedOp::kMv:
        out.push_back("MV " + op.dest);
        break;
    }
  }
  return out;
}

}  // namespace tools::hashline::apply
