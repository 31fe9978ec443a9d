#include "sessions/usage_accounting.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "json/reader.h"
#include "json/writer.h"

namespace sessions::usage {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr std::array<const char*, 6> kTokenKeys = {"inputTokens",     "outputTokens",
                                                   "cacheReadTokens", "cacheWriteTokens",
                                                   "reasoningTokens", "totalTokens"};
constexpr std::array<const char*, 5> kCostKeys = {"input", "output", "cacheRead", "cacheWrite",
                                                  "total"};

int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return r;
}

bool is_count(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(kMax);
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  return false;
}

const nlohmann::json* member(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

bool has_text_id(const nlohmann::json& op) {
  auto* id = member(op, "operationId");
  return id && id->is_string();
}

bool is_reported(const nlohmann::json& op) {
  auto* s = member(op, "costStatus");
  return s && s->is_string() && s->get_ref<const std::string&>() == "reported";
}

int64_t sum_key(const std::vector<nlohmann::json>& ops, std::string_view key) {
  int64_t s = 0;
  for (const auto& op : ops) s = add_sat(s, token_count(op, key));
  return s;
}

}  // namespace

int64_t token_count(const nlohmann::json& doc, std::string_view key) {
  auto* v = member(doc, key);
  if (!v || !is_count(*v)) return 0;
  return v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
}

std::optional<std::vector<nlohmann::json>> operations(const nlohmann::json& doc) {
  if (auto* ops = member(doc, "operations"); ops && ops->is_array() && !ops->empty()) {
    return std::vector<nlohmann::json>(ops->begin(), ops->end());
  }
  if (has_text_id(doc)) {
    nlohmann::json one = doc;
    one.erase("operations");
    one.erase("aggregation");
    return std::vector<nlohmann::json>{std::move(one)};
  }
  return std::nullopt;
}

bool known_cost(const nlohmann::json& op) {
  auto* status = member(op, "costStatus");
  if (status && status->is_string() && status->get_ref<const std::string&>() == "unknown") {
    return false;
  }
  auto* cost = member(op, "cost");
  if (!cost || !cost->is_object()) return false;
  for (const char* k : kCostKeys) {
    auto* v = member(*cost, k);
    if (!v || !v->is_number()) return false;
    double d = v->get<double>();
    if (!std::isfinite(d) || d < 0) return false;
  }
  return true;
}

Result<std::optional<nlohmann::json>> read_stored_usage(const std::optional<std::string>& text) {
  if (!text) return std::optional<nlohmann::json>();
  auto value = ::json::parse(*text);
  if (!value) return fail_text("parse error: " + value.error().message);
  return std::optional<nlohmann::json>(std::move(*value));
}

nlohmann::json merge_usage(const std::optional<nlohmann::json>& stored,
                           const nlohmann::json& incoming) {
  if (!stored) return incoming;
  auto stored_ops = operations(*stored);
  auto incoming_ops = operations(incoming);
  if (!stored_ops && !incoming_ops) return incoming;
  const std::vector<nlohmann::json> none;
  const auto& s_ops = stored_ops ? *stored_ops : none;
  const auto& i_ops = incoming_ops ? *incoming_ops : none;

  // Each operation once, in order of first appearance, with its best report.
  std::vector<nlohmann::json> merged;
  std::unordered_map<std::string, size_t> at;
  for (const auto* list : {&s_ops, &i_ops}) {
    for (const auto& op : *list) {
      if (!has_text_id(op)) continue;
      const auto& id = op["operationId"].get_ref<const std::string&>();
      auto [it, fresh] = at.emplace(id, merged.size());
      if (fresh) {
        merged.push_back(op);
        continue;
      }
      auto& listed = merged[it->second];
      int64_t old_total = token_count(listed, "totalTokens");
      int64_t new_total = token_count(op, "totalTokens");
      bool replace =
          new_total > old_total ||
          (new_total == old_total && (!known_cost(listed) || (known_cost(op) && is_reported(op))));
      if (replace) listed = op;
    }
  }

  nlohmann::json out = nlohmann::json::object();
  bool unaccounted = false;
  for (const char* key : kTokenKeys) {
    // Usage a document reports beyond its operations is kept; the larger surplus wins.
    int64_t s_rem = token_count(*stored, key) - sum_key(s_ops, key);
    int64_t i_rem = token_count(incoming, key) - sum_key(i_ops, key);
    int64_t rem = std::max(s_rem, i_rem);
    if (rem > 0) unaccounted = true;
    int64_t total = add_sat(rem > 0 ? rem : 0, sum_key(merged, key));
    std::string_view k(key);
    bool always = k == "inputTokens" || k == "outputTokens" || k == "totalTokens";
    if (total >= 1 || always || member(*stored, key) || member(incoming, key)) out[key] = total;
  }

  bool known = !unaccounted;
  std::array<double, 5> sums{};
  bool all_reported = true;
  for (const auto& op : merged) {
    if (!known) break;
    if (!known_cost(op)) {
      known = false;
      break;
    }
    const auto& cost = op["cost"];
    for (size_t i = 0; i < kCostKeys.size(); ++i) sums[i] += cost[kCostKeys[i]].get<double>();
    if (!is_reported(op)) all_reported = false;
  }
  for (double d : sums) {
    if (!std::isfinite(d)) known = false;
  }
  if (known) {
    nlohmann::json cost = nlohmann::json::object();
    for (size_t i = 0; i < kCostKeys.size(); ++i) cost[kCostKeys[i]] = sums[i];
    out["cost"] = std::move(cost);
    out["costStatus"] = all_reported ? "reported" : "estimated";
  } else {
    out["costStatus"] = "unknown";
  }
  out["aggregation"] = "aggregate";
  out["operations"] = nlohmann::json(std::move(merged));
  return out;
}

Result<bool> record_usage(db::model::Database& db, std::string_view session_id,
                          std::string_view turn_id, const nlohmann::json& usage) {
  auto ops = operations(usage);
  if (!ops) return fail_text("usage requires a physical operation identity");
  for (const auto& op : *ops) {
    auto* id = member(op, "operationId");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return fail_text("usage operationId required");
    }
    for (const char* key : kTokenKeys) {
      std::string_view k(key);
      bool required = k == "inputTokens" || k == "outputTokens" || k == "totalTokens";
      auto* v = member(op, key);
      if ((!v && required) || (v && !is_count(*v))) return fail_text("invalid usage token count");
    }
  }

  auto st = db.conn.prepare("SELECT usage_json FROM turns WHERE id = ?1 AND session_id = ?2");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(turn_id, session_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return false;
  auto text = st->get_opt_text(0);
  if (!text) return fail(std::move(text.error()));
  auto stored = read_stored_usage(*text);
  if (!stored) return fail(std::move(stored.error()));
  st->reset();

  nlohmann::json doc = merge_usage(*stored, usage);
  std::string out;
  try {
    out = json::to_compact(doc);
  } catch (const nlohmann::json::exception& e) {
    return fail_text(e.what());
  }
  auto n = db.conn.execute(
      "UPDATE turns SET usage_json = ?1, input_tokens = ?2, output_tokens = ?3 WHERE id = ?4 AND "
      "session_id = ?5",
      out, token_count(doc, "inputTokens"), token_count(doc, "outputTokens"), turn_id, session_id);
  if (!n) return fail(std::move(n.error()));
  return true;
}

}  // namespace sessions::usage
