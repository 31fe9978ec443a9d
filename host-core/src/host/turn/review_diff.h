// Line diff of change review: splitting texts into lines, a longest-common-subsequence diff over
// whole lines, and the hunks shown to the desktop.
//
// Lines are compared byte for byte. The comparison table has (n + 1) x (m + 1) unsigned 32-bit
// cells and is refused above kMaxDiffCells, which bounds both time and memory (about 8 MB).
//
// The table of the last diff is kept for the next one (one spare, about 8 MB at most, behind a
// mutex taken only to hand it over): a fresh table costs a page fault per 4 KiB, several times
// the work of filling it. A diff running while another holds the spare makes its own table.
//
// Thread safety: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace review {

inline constexpr size_t kMaxDiffCells = 2'000'000;
inline constexpr size_t kHunkContext = 3;

// One step of a line diff. `text` views the line given to diff_ops, so the lines must outlive
// the ops.
struct DiffOp {
  enum class Kind { kKept, kInserted, kDeleted };
  Kind kind = Kind::kKept;
  std::string_view text;

  bool operator==(const DiffOp&) const = default;
};

struct DiffLine {
  std::string type;  // "context", "add" or "del"
  std::string text;  // without its line ending
};

struct DiffHunk {
  std::string header;  // "@@ -{old start},{old count} +{new start},{new count} @@"
  std::vector<DiffLine> lines;
};

// Splits at "\n", dropping a "\r" just before it; a last line without "\n" counts, and a final
// "\n" adds no empty line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The diff of `old_lines` against `new_lines`: kept lines in both, inserted lines only in the new
// text, deleted lines only in the old one; on a tie the deletion comes first. None when the
// comparison table would have more than kMaxDiffCells cells.
std::optional<std::vector<DiffOp>> diff_ops(const std::vector<std::string_view>& old_lines,
                                            const std::vector<std::string_view>& new_lines);

// Hunks with three lines of context around every change; ranges that touch are merged. Empty
// when nothing changed.
std::vector<DiffHunk> make_hunks(const std::vector<DiffOp>& ops);

}  // namespace review
