#include "sessions/display.h"

#include <algorithm>

#include "sessions/convert.h"
#include "text/chars.h"

namespace sessions {

std::pair<std::string, bool> truncate_display_text(std::string_view text, size_t budget) {
  if (text::clip_chars(text, budget).size() == text.size()) return {std::string(text), false};
  const size_t marker_chars = text::char_count(kDisplayCutMarker);
  if (budget > marker_chars) {
    std::string out(text::clip_chars(text, budget - marker_chars));
    out += kDisplayCutMarker;
    return {std::move(out), true};
  }
  return {std::string(text::clip_chars(kDisplayCutMarker, budget)), true};
}

namespace preview_value {

json::Value walk(const json::Value& v, size_t& budget) {
  if (budget == 0) return json::Value(kValueCutMarker);
  if (v.is_string()) {
    auto [cut, was_cut] = truncate_display_text(v.get_ref<const std::string&>(), budget);
    budget -= std::min(budget, text::char_count(cut));
    return json::Value(std::move(cut));
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : v) {
      if (budget == 0 || out.size() >= kMaxPreviewEntries) {
        out.push_back(kValueCutMarker);
        break;
      }
      out.push_back(walk(element, budget));
    }
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    size_t kept = 0;
    for (const auto& [key, value] : v.items()) {
      if (budget == 0 || kept >= kMaxPreviewEntries) {
        out["_truncated"] = true;
        break;
      }
      out[key] = walk(value, budget);
      ++kept;
    }
    return out;
  }
  return v;
}

}  // namespace preview_value

namespace {

json::Value walk_fresh(const json::Value& v, uint64_t limit) {
  size_t budget = static_cast<size_t>(std::max<uint64_t>(limit, 1));
  return preview_value::walk(v, budget);
}

void cut_in_place(std::string& text, uint64_t limit) {
  auto [cut, was_cut] = truncate_display_text(text, static_cast<size_t>(limit));
  if (was_cut) text = std::move(cut);
}

}  // namespace

UiMessage record_to_ui_for_display(transcripts::MessageRecord record, uint64_t content_limit) {
  if (record.blocks.is_array()) {
    size_t text_budget = static_cast<size_t>(std::max<uint64_t>(content_limit, 1));
    for (auto& block : record.blocks) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type == block.end() || !type->is_string()) continue;
      const std::string& kind = type->get_ref<const std::string&>();
      if (kind == "tool_call") {
        for (const char* key : {"args", "result"}) {
          auto it = block.find(key);
          if (it != block.end()) *it = walk_fresh(*it, content_limit);
        }
      } else if (kind == "text" || kind == "thinking") {
        auto text = block.find("text");
        if (text == block.end() || !text->is_string()) continue;
        if (text_budget == 0) {
          *text = "";
          continue;
        }
        auto [cut, was_cut] =
            truncate_display_text(text->get_ref<const std::string&>(), text_budget);
        text_budget -= std::min(text_budget, text::char_count(cut));
        *text = std::move(cut);
      }
    }
  }
  UiMessage m = record_to_ui(std::move(record));
  cut_in_place(m.content, content_limit);
  if (m.thinking) cut_in_place(*m.thinking, content_limit);
  if (m.tool_args) m.tool_args = walk_fresh(*m.tool_args, content_limit);
  if (m.tool_result) m.tool_result = walk_fresh(*m.tool_result, content_limit);
  if (m.error) m.error = walk_fresh(*m.error, content_limit);
  return m;
}

}  // namespace sessions
