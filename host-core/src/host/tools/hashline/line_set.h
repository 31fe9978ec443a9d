// LineSet: an ordered set of 32-bit line numbers, kept as sorted runs of consecutive numbers.
//
// What the agent was shown of a file is nearly always a few runs (a read window, a whole
// written file), and the lines an edit claims are ranges; holding runs keeps a snapshot of a
// 100,000-line file at a few bytes instead of one tree node per line, and lets the edit engine
// test and walk ranges without visiting each line.
//
// A plain value: copyable, not thread-safe (the owner guards it).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tools::hashline {

class LineSet {
 public:
  // A run of consecutive numbers, first and last included (first <= last).
  struct Run {
    uint32_t first;
    uint32_t last;
    bool operator==(const Run&) const = default;
  };

  LineSet() = default;
  LineSet(std::initializer_list<uint32_t> lines);

  void insert(uint32_t line) { insert_range(line, line); }
  // Adds first..last (both included). Precondition: first <= last.
  void insert_range(uint32_t first, uint32_t last);
  // Adds every member of `other`.
  void merge(const LineSet& other);
  // The members that are not in `other`.
  LineSet minus(const LineSet& other) const;

  bool contains(uint32_t line) const;
  // The smallest member within first..last, or none.
  std::optional<uint32_t> first_in(uint32_t first, uint32_t last) const;

  bool empty() const { return runs_.empty(); }
  // Number of members (up to 2^32, hence 64 bits).
  uint64_t size() const;
  // The runs in ascending order; adjacent runs never touch (they would have been joined).
  const std::vector<Run>& runs() const { return runs_; }
  // Every member, ascending. For small sets and tests.
  std::vector<uint32_t> to_vector() const;

  bool operator==(const LineSet&) const = default;

 private:
  std::vector<Run> runs_;
};

}  // namespace tools::hashline
