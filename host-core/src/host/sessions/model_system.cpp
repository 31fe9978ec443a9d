#include "sessions/model_system.h"

#include <limits>

namespace sessions::model_system {
namespace {

constexpr double kMaxTimestamp = 8'640'000'000'000'000.0;

const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_string(const json::Value* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Missing, or a non-empty string (null refused).
bool optional_id(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return !v || non_empty_string(v);
}

// Missing and null count as absent.
const json::Value* present(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return v && !v->is_null() ? v : nullptr;
}

bool valid_timestamp(const json::Value* v) {
  if (!v || !v->is_number()) return false;
  if (v->is_number_unsigned()) return v->get<uint64_t>() <= 8'640'000'000'000'000ULL;
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i >= 0 && i <= 8'640'000'000'000'000LL;
  }
  double d = v->get<double>();
  return d >= 0.0 && d <= kMaxTimestamp;
}

bool valid_system_message(const json::Value& sys) {
  if (!sys.is_object()) return false;
  const json::Value* role = member(sys, "role");
  if (!role || !role->is_string() || role->get_ref<const std::string&>() != "system") return false;
  const json::Value* content = member(sys, "content");
  if (!content || !content->is_string()) return false;
  if (!valid_timestamp(member(sys, "timestamp"))) return false;
  if (const json::Value* sections = present(sys, "sections")) {
    if (!sections->is_object()) return false;
    for (const auto& v : *sections) {
      if (!v.is_string() && !v.is_null()) return false;
    }
  }
  if (const json::Value* added = present(sys, "toolsAdded")) {
    if (!added->is_array()) return false;
    for (const auto& tool : *added) {
      if (!tool.is_object() || !non_empty_string(member(tool, "name"))) return false;
      const json::Value* description = member(tool, "description");
      if (!description || !description->is_string()) return false;
      const json::Value* parameters = member(tool, "parameters");
      if (!parameters || !parameters->is_object()) return false;
    }
  }
  if (const json::Value* removed = present(sys, "toolsRemoved")) {
    if (!removed->is_array()) return false;
    for (const auto& tool : *removed) {
      if (!tool.is_object() || !non_empty_string(member(tool, "name"))) return false;
    }
  }
  return true;
}

bool valid(const UiMessage& m) {
  if (m.role != "system" || !m.content.empty()) return false;
  const json::Value& ms = *m.model_system;
  if (!ms.is_object()) return false;
  const json::Value* version = member(ms, "version");
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) return false;
  if (!optional_id(ms, "beforeMessageId") || !optional_id(ms, "afterMessageId")) return false;
  const json::Value* text = member(ms, "messageJson");
  if (!text || !text->is_string()) return false;
  auto parsed = json::parse(text->get_ref<const std::string&>());
  return parsed && valid_system_message(*parsed);
}

}  // namespace

Status validate(const UiMessage& message) {
  if (!message.model_system) return {};
  if (valid(message)) return {};
  return fail_text("Invalid model system record");
}

}  // namespace sessions::model_system
