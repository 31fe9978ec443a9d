#include "tools/hashline/line_set.h"

#include <algorithm>

namespace tools::hashline {

LineSet::LineSet(std::initializer_list<uint32_t> lines) {
  for (uint32_t n : lines) insert(n);
}

void LineSet::insert_range(uint32_t first, uint32_t last) {
  // Fast path: appending in ascending order (read windows, whole files).
  if (runs_.empty() || static_cast<uint64_t>(runs_.back().last) + 1 < first) {
    runs_.push_back({first, last});
    return;
  }
  // The first run that reaches first - 1 or beyond; every run before it stays apart.
  auto it = std::lower_bound(runs_.begin(), runs_.end(), first, [](const Run& r, uint32_t v) {
    return static_cast<uint64_t>(r.last) + 1 < v;
  });
  Run joined{first, last};
  auto end = it;
  while (end != runs_.end() && end->first <= static_cast<uint64_t>(last) + 1) {
    joined.first = std::min(joined.first, end->first);
    joined.last = std::max(joined.last, end->last);
    ++end;
  }
  if (it == end) {
    runs_.insert(it, joined);
  } else {
    *it = joined;
    runs_.erase(it + 1, end);
  }
}

void LineSet::merge(const LineSet& other) {
  if (other.runs_.empty()) return;
  if (runs_.empty()) {
    runs_ = other.runs_;
    return;
  }
  std::vector<Run> all;
  all.reserve(runs_.size() + other.runs_.size());
  std::merge(runs_.begin(), runs_.end(), other.runs_.begin(), other.runs_.end(),
             std::back_inserter(all), [](const Run& a, const Run& b) { return a.first < b.first; });
  std::vector<Run> out;
  out.reserve(all.size());
  for (const Run& r : all) {
    if (!out.empty() && r.first <= static_cast<uint64_t>(out.back().last) + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  runs_ = std::move(out);
}

LineSet LineSet::minus(const LineSet& other) const {
  LineSet out;
  auto o = other.runs_.begin();
  for (const Run& r : runs_) {
    uint64_t next = r.first;  // the smallest number of r not yet decided
    while (o != other.runs_.end() && o->last < next) ++o;
    for (auto p = o; p != other.runs_.end() && p->first <= r.last; ++p) {
      if (p->first > next) out.runs_.push_back({static_cast<uint32_t>(next), p->first - 1});
      next = static_cast<uint64_t>(p->last) + 1;
      if (next > r.last) break;
    }
    if (next <= r.last) out.runs_.push_back({static_cast<uint32_t>(next), r.last});
  }
  return out;
}

bool LineSet::contains(uint32_t line) const { return first_in(line, line).has_value(); }

std::optional<uint32_t> LineSet::first_in(uint32_t first, uint32_t last) const {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), first,
                             [](const Run& r, uint32_t v) { return r.last < v; });
  if (it == runs_.end() || it->first > last) return std::nullopt;
  return std::max(it->first, first);
}

uint64_t LineSet::size() const {
  uint64_t n = 0;
  for (const Run& r : runs_) n += static_cast<uint64_t>(r.last) - r.first + 1;
  return n;
}

std::vector<uint32_t> LineSet::to_vector() const {
  std::vector<uint32_t> out;
  for (const Run& r : runs_) {
    for (uint64_t n = r.first; n <= r.last; ++n) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

}  // namespace tools::hashline
