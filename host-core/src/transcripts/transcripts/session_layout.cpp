#include "transcripts/session_layout.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sessions {
namespace {

struct LayoutMap {
  std::mutex mu;
  std::map<std::string, transcripts::TranscriptLayout, std::less<>> layouts;
};

LayoutMap& layout_map() {
  static LayoutMap* m = new LayoutMap();  // lives for the whole process
  return *m;
}

}  // namespace

void invalidate_transcript_layout(std::string_view session_id) {
  LayoutMap& m = layout_map();
  std::lock_guard lock(m.mu);
  if (auto it = m.layouts.find(session_id); it != m.layouts.end()) m.layouts.erase(it);
}

Result<transcripts::TranscriptLayout> session_layout(const std::filesystem::path& data_root,
                                                     std::string_view session_id) {
  LayoutMap& m = layout_map();
  transcripts::TranscriptLayout previous;
  {
    std::lock_guard lock(m.mu);
    if (auto it = m.layouts.find(session_id); it != m.layouts.end()) previous = it->second;
  }
  auto current = transcripts::refresh_layout(data_root, session_id, previous);
  if (!current) return current;
  {
    std::lock_guard lock(m.mu);
    m.layouts.insert_or_assign(std::string(session_id), *current);
  }
  return current;
}

std::vector<transcripts::MessageRecord> dedupe_records(
    std::vector<transcripts::MessageRecord> records) {
  std::vector<transcripts::MessageRecord> out;
  out.reserve(records.size());
  std::unordered_map<std::string, size_t> first_index;
  for (auto& r : records) {
    auto [it, inserted] = first_index.try_emplace(r.id, out.size());
    if (inserted) {
      out.push_back(std::move(r));
    } else {
      out[it->second] = std::move(r);
    }
  }
  return out;
}

}  // namespace sessions
