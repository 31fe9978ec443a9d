// Small helpers the domain captures share for shaping payloads out of owners' records.
#pragma once

#include <initializer_list>
#include <string_view>

#include "json/reader.h"

namespace config_sync::domains::capture_impl {

// Removes the named members from an object; anything else is left alone.
inline void remove_members(json::Value& payload, std::initializer_list<std::string_view> names) {
  if (!payload.is_object()) return;
  for (std::string_view n : names) payload.erase(std::string(n));
}

// True when the value is an object holding `member` as a text.
inline const std::string* text_member(const json::Value& v, std::string_view member) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(member);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace config_sync::domains::capture_impl
