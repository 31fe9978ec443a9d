#include "providers/order.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "providers/repository.h"

namespace providers::order {

namespace {

constexpr std::string_view kNs = "app";
constexpr std::string_view kKey = "providers.order";

Status read_placement_word(json::Input& in, const std::string& word, Placement& out) {
  if (word == "before") {
    out = Placement::kBefore;
  } else if (word == "after") {
    out = Placement::kAfter;
  } else {
    return fail(in.error("unknown variant `" + word + "`, expected `before` or `after`"));
  }
  return {};
}

// The plain text, or the one-key object form whose value is null.
Status read_placement(json::Input& in, ProviderReorderInput& rec) {
  json::Value v;
  if (auto s = in.read_value(v); !s) return s;
  if (v.is_string()) return read_placement_word(in, v.get_ref<const std::string&>(), rec.placement);
  if (v.is_object()) {
    if (v.size() != 1)
      return fail(in.error("invalid length " + std::to_string(v.size()) +
                           ", expected map with a single key"));
    auto it = v.begin();
    if (auto s = read_placement_word(in, it.key(), rec.placement); !s) return s;
    if (!it.value().is_null())
      return fail(in.error("invalid type: " + json::describe_unexpected(it.value()) +
                           ", expected unit variant"));
    return {};
  }
  return fail(
      in.error("invalid type: " + json::describe_unexpected(v) + ", expected enum Placement"));
}

}  // namespace

const json::RecordFields<ProviderReorderInput>& json_record_fields(const ProviderReorderInput*) {
  using R = ProviderReorderInput;
  static const json::RecordFields<R> record_fields(
      "ProviderReorderInput",
      {json::required("id", &R::id), json::required("targetId", &R::target_id),
       json::custom<R>("placement", json::Presence::kRequired, read_placement)},
      {.allow_array = true});
  return record_fields;
}

Result<ProviderReorderInput> read_reorder_input(const json::Value& params) {
  return json::read_record<ProviderReorderInput>(params);
}

Status apply_saved_order(db::model::Database& db, std::vector<model::ProviderPublic>& providers) {
  auto saved = db.kv_get_text(kNs, kKey);
  if (!saved && saved.error().code == db::model::kUnreadableValue) {
    spdlog::warn("ignoring the saved provider order: {}", saved.error().message);
    return {};
  }
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return {};
  auto ids = json::read_as<std::vector<std::string>>(**saved);
  if (!ids) {
    spdlog::warn("ignoring the saved provider order: {}", ids.error().message);
    return {};
  }
  if (ids->empty()) return {};
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < ids->size(); ++i) position[(*ids)[i]] = i;
  auto key = [&](const model::ProviderPublic& p) {
    auto it = position.find(p.id);
    return it == position.end() ? std::numeric_limits<size_t>::max() : it->second;
  };
  std::stable_sort(providers.begin(), providers.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return {};
}

Result<bool> reorder_providers(db::model::Database& db, const secrets::SecretStore& secrets,
                               const ProviderReorderInput& input) {
  auto listed = repository::list_providers(db, secrets, true);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (auto& p : *listed) ids.push_back(std::move(p.id));
  if (ids.empty()) return false;
  auto from = std::find(ids.begin(), ids.end(), input.id);
  if (from == ids.end()) return false;
  auto target = std::find(ids.begin(), ids.end(), input.target_id);
  if (target == ids.end()) return false;
  const auto moving = static_cast<size_t>(from - ids.begin());
  const auto target_at = static_cast<size_t>(target - ids.begin());
  if (moving == target_at) return true;
  size_t insert_at = target_at + (input.placement == Placement::kAfter ? 1 : 0);
  if (moving < target_at) --insert_at;
  if (insert_at == moving) return true;
  std::string id = std::move(ids[moving]);
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(moving));
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(id));
  TRY(db.kv_set(kNs, kKey, json::Value(ids)));
  return true;
}

}  // namespace providers::order
