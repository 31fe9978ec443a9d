#include "turn/review_diff.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace review {

namespace {

// One comparison table kept between diffs. A table near the cap is 8 MB, and a fresh one costs a
// page fault per 4 KiB on every diff, several times the work of filling it; keeping one spare
// (taken whole by one diff at a time, a concurrent diff makes its own) bounds what stays held.
std::mutex spare_mu;
std::vector<uint32_t> spare_table;

std::vector<uint32_t> take_table() {
  std::lock_guard lock(spare_mu);
  return std::move(spare_table);
}

void give_back(std::vector<uint32_t> table) {
  std::lock_guard lock(spare_mu);
  if (table.capacity() > spare_table.capacity()) spare_table = std::move(table);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::optional<std::vector<DiffOp>> diff_ops(const std::vector<std::string_view>& old_lines,
                                            const std::vector<std::string_view>& new_lines) {
  const size_t n = old_lines.size();
  const size_t m = new_lines.size();
  // Checked before multiplying can overflow: each factor alone is below the cap when the
  // product is.
  if (n + 1 > kMaxDiffCells || m + 1 > kMaxDiffCells || (n + 1) * (m + 1) > kMaxDiffCells)
    return std::nullopt;

  // Lines become small integers first, so the table fill compares numbers, not texts.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(n + m);
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view l : lines)
      out.push_back(ids.try_emplace(l, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  const std::vector<uint32_t> a = intern(old_lines);
  const std::vector<uint32_t> b = intern(new_lines);

  const size_t w = m + 1;
  std::vector<uint32_t> table = take_table();
  table.resize((n + 1) * w);
  // Only the last row and column are read before being written.
  std::fill(table.begin() + static_cast<ptrdiff_t>(n * w), table.end(), 0u);
  for (size_t i = 0; i < n; ++i) table[i * w + m] = 0;
  auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * w + j]; };
  for (size_t i = n; i-- > 0;) {
    const uint32_t* below = &table[(i + 1) * w];
    uint32_t* row = &table[i * w];
    for (size_t j = m; j-- > 0;) {
      row[j] = a[i] == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
    }
  }

  std::vector<DiffOp> ops;
  ops.reserve(std::max(n, m));
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({DiffOp::Kind::kKept, old_lines[i]});
      ++i;
      ++j;
    } else if (j < m && (i >= n || at(i + 1, j) < at(i, j + 1))) {
      ops.push_back({DiffOp::Kind::kInserted, new_lines[j]});
      ++j;
    } else {
      ops.push_back({DiffOp::Kind::kDeleted, old_lines[i]});
      ++i;
    }
  }
  give_back(std::move(table));
  return ops;
}

std::vector<DiffHunk> make_hunks(const std::vector<DiffOp>& ops) {
  struct Range {
    size_t start, end;
  };
  std::vector<Range> ranges;
  for (size_t p = 0; p < ops.size(); ++p) {
    if (ops[p].kind == DiffOp::Kind::kKept) continue;
    const size_t s = p >= kHunkContext ? p - kHunkContext : 0;
    const size_t e = std::min(p + kHunkContext + 1, ops.size());
    if (!ranges.empty() && ranges.back().end >= s) {
      ranges.back().end = std::max(ranges.back().end, e);
    } else {
      ranges.push_back({s, e});
    }
  }

  std::vector<DiffHunk> hunks;
  hunks.reserve(ranges.size());
  size_t pos = 0, old_before = 0, new_before = 0;  // lines of each side before `pos`
  auto advance = [&](size_t to) {
    for (; pos < to; ++pos) {
      if (ops[pos].kind != DiffOp::Kind::kInserted) ++old_before;
      if (ops[pos].kind != DiffOp::Kind::kDeleted) ++new_before;
    }
  };
  for (const Range& r : ranges) {
    advance(r.start);
    const size_t old_start = old_before + 1, new_start = new_before + 1;
    DiffHunk h;
    h.lines.reserve(r.end - r.start);
    for (size_t k = r.start; k < r.end; ++k) {
      const char* type = ops[k].kind == DiffOp::Kind::kKept       ? "context"
                         : ops[k].kind == DiffOp::Kind::kInserted ? "add"
                                                                  : "del";
      h.lines.push_back({type, std::string(ops[k].text)});
    }
    advance(r.end);
    h.header = fmt::format("@@ -{},{} +{},{} @@", old_start, old_before + 1 - old_start,
                           new_start, new_before + 1 - new_start);
    hunks.push_back(std::move(h));
  }
  return hunks;
}

}  // namespace review
