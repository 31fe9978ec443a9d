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

transcripts::MessageRecord unreadable_record(const transcripts::UnreadableMessage& line) {
  transcripts::MessageRecord r;
  r.id = line.id;
  r.role = line.role.value_or(std::string());
  r.blocks = json::Value::array();
  r.meta = json::Value{{"status", "unreadable"}};
  r.created_at = line.created_at.value_or(std::string());
  return r;
}

std::vector<ReadMessage> dedupe_read(std::vector<transcripts::MessageRecord> records,
                                     std::vector<transcripts::UnreadableMessage> unreadable) {
  std::vector<ReadMessage> out;
  out.reserve(records.size() + unreadable.size());
  std::unordered_map<std::string, size_t> first_index;
  auto take = [&](transcripts::MessageRecord r, bool damaged) {
    auto [it, inserted] = first_index.try_emplace(r.id, out.size());
    if (inserted) {
      out.push_back({std::move(r), damaged});
    } else if (!damaged || out[it->second].unreadable) {
      out[it->second] = {std::move(r), damaged};
    }
  };
  size_t u = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    for (; u < unreadable.size() && unreadable[u].position <= i; ++u) {
      take(unreadable_record(unreadable[u]), true);
    }
    take(std::move(records[i]), false);
  }
  for (; u < unreadable.size(); ++u) take(unreadable_record(unreadable[u]), true);
  return out;
}

}  // namespace sessions
