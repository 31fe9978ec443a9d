#include "config_sync/engine/settings_dispute.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "config_sync/digest.h"
#include "config_sync/engine/approvals.h"
#include "json/writer.h"

namespace config_sync::engine {
namespace settings_dispute {
namespace {

using domains::PortableEntity;
using Versions = std::vector<PortableEntity>;
// A key's value as its canonical text (as digests see it: 1 and 1.0 differ); none: no such key.
using Value = std::optional<std::string>;
using ValueSet = std::vector<Value>;  // none twice
using Decided = std::map<std::string, ValueSet>;

Value value_at(const PortableEntity& v, const std::string& key) {
  auto it = v.payload.find(key);
  if (it == v.payload.end()) return std::nullopt;
  return json::to_canonical(*it);
}

bool has_value(const ValueSet& s, const Value& v) { return std::find(s.begin(), s.end(), v) != s.end(); }

void add_value(ValueSet& s, const Value& v) {
  if (!has_value(s, v)) s.push_back(v);
}

bool same_values(const ValueSet& a, const ValueSet& b) {
  return a.size() == b.size() &&
         std::all_of(a.begin(), a.end(), [&](const Value& v) { return has_value(b, v); });
}

bool holds_version(const Versions& set, const PortableEntity& v) {
  return std::any_of(set.begin(), set.end(),
                     [&](const PortableEntity& e) { return same_version(e, v); });
}

void add_version(Versions& set, const PortableEntity& v) {
  if (!holds_version(set, v)) set.push_back(v);
}

void redigest(PortableEntity& e) {
  e.digest = domains::digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval,
                                    e.secret_bearing, e.mapping_required, e.payload,
                                    e.resource_ids);
}

bool keyable(const Versions& set) {
  return std::all_of(set.begin(), set.end(), [](const PortableEntity& e) {
    return !e.deleted && e.payload.is_object();
  });
}

ValueSet values_of(const Versions& set, const std::string& key) {
  ValueSet out;
  for (const auto& v : set) add_value(out, value_at(v, key));
  return out;
}

// One key's values, by the rules a whole version is decided by (conflict_copies.h).
ValueSet decide_values(const ValueSet& b, const ValueSet& l, const ValueSet& r) {
  if (same_values(l, r)) return l;
  if (same_values(l, b)) return r;
  if (same_values(r, b)) return l;
  ValueSet s;
  for (const auto& v : l)
    if (has_value(r, v) || !has_value(b, v)) add_value(s, v);
  for (const auto& v : r)
    if (!has_value(b, v)) add_value(s, v);
  return s.empty() ? r : s;
}

Decided decide_keys(const std::set<std::string>& keys, const Versions& b, const Versions& l,
                    const Versions& r) {
  Decided out;
  for (const auto& k : keys) out[k] = decide_values(values_of(b, k), values_of(l, k), values_of(r, k));
  return out;
}

// Every value the versions of a dispute hold, by key and canonical text: a value put into a
// version is the one a side wrote, not its text read back.
class Values {
 public:
  void add(const Versions& set) {
    for (const auto& v : set)
      for (const auto& [k, value] : v.payload.items())
        by_text_.try_emplace({k, json::to_canonical(value)}, value);
  }

  // `payload` with `key` set to `value` (none: removed).
  void put(json::Value& payload, const std::string& key, const Value& value) const {
    if (!value) {
      payload.erase(key);
      return;
    }
    auto it = by_text_.find({key, *value});
    payload[key] = it != by_text_.end() ? it->second : json::Value::parse(*value);
  }

 private:
  std::map<std::pair<std::string, std::string>, json::Value> by_text_;
};

// `v` with every settled key set back to the base's one value, as it read before those keys
// changed. Keys the base holds several values of are left as they are.
PortableEntity before_settled(const PortableEntity& v, const Decided& decided, const Versions& b,
                              const Values& values) {
  PortableEntity out = v;
  for (const auto& [k, s] : decided) {
    if (s.size() != 1) continue;
    const ValueSet base_values = values_of(b, k);
    if (base_values.size() == 1) values.put(out.payload, k, base_values.front());
  }
  redigest(out);
  return out;
}

}  // namespace
}  // namespace settings_dispute

std::optional<SettingsOutcome> decide_settings(const std::vector<domains::PortableEntity>& base,
                                               const std::vector<domains::PortableEntity>& left,
                                               const std::vector<domains::PortableEntity>& right,
                                               const SeenHere* seen) {
  using namespace settings_dispute;
  if (left.empty() || right.empty()) return std::nullopt;
  if (!keyable(base) || !keyable(left) || !keyable(right)) return std::nullopt;

  SettingsOutcome out;
  out.had_base = !base.empty();
  Versions b = base;
  if (b.empty()) {
    PortableEntity none = left.front();
    none.payload = json::Value::object();
    redigest(none);
    b.push_back(std::move(none));
  }
  Values values;
  std::set<std::string> keys;
  for (const Versions* side : {&std::as_const(b), &left, &right}) values.add(*side);
  for (const Versions* side : {&std::as_const(b), &left, &right})
    for (const auto& v : *side)
      for (const auto& [k, value] : v.payload.items()) keys.insert(k);

  Decided decided = decide_keys(keys, b, left, right);
  if (seen) {
    // The right side's versions before the keys settled now changed; what this device has seen
    // of them joins the base.
    Versions before;
    for (const auto& r : right) before.push_back(before_settled(r, decided, b, values));
    Versions seen_base = b;
    auto in_base = [&](const PortableEntity& r) { return holds_version(b, r); };
    const bool answered_here =
        out.had_base && (std::any_of(right.begin(), right.end(), in_base) ||
                         std::any_of(before.begin(), before.end(), in_base));
    for (size_t i = 0; i < right.size(); ++i) {
      if (answered_here && seen->dismissed) {
        if (seen->dismissed(right[i])) {
          add_version(seen_base, right[i]);
        } else if (seen->dismissed(before[i])) {
          add_version(seen_base, before[i]);
        }
      }
      if (seen->held) {
        for (const auto& h : *seen->held) {
          if (h.deleted || !h.payload.is_object()) continue;
          if (same_version(h, right[i]) || same_version(h, before[i])) add_version(seen_base, h);
        }
      }
    }
    if (seen_base.size() != b.size()) {
      values.add(seen_base);
      for (const auto& v : seen_base)
        for (const auto& [k, value] : v.payload.items()) keys.insert(k);
      decided = decide_keys(keys, seen_base, left, right);
    }
  }

  const bool disputed =
      std::any_of(decided.begin(), decided.end(), [](const auto& kv) { return kv.second.size() > 1; });
  // A version with the settled keys put in, or none when it holds a value that was superseded.
  auto settled_form = [&](const PortableEntity& v) -> std::optional<PortableEntity> {
    PortableEntity w = v;
    for (const auto& [k, s] : decided) {
      if (s.size() == 1) {
        values.put(w.payload, k, s.front());
      } else if (!has_value(s, value_at(v, k))) {
        return std::nullopt;
      }
    }
    redigest(w);
    return w;
  };
  if (!disputed) {
    out.versions.push_back(*settled_form(left.front()));
    return out;
  }

  Versions candidates = left;
  candidates.insert(candidates.end(), right.begin(), right.end());
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto w = settled_form(candidates[i]);
    if (!w) continue;
    if (i == 0 && left.size() == 1) out.own = out.versions.size();
    if (!holds_version(out.versions, *w)) out.versions.push_back(std::move(*w));
  }
  // Every value in dispute is offered by some version.
  for (const auto& [k, s] : decided) {
    if (s.size() < 2) continue;
    for (const auto& value : s) {
      const bool offered = std::any_of(out.versions.begin(), out.versions.end(),
                                       [&](const PortableEntity& e) { return value_at(e, k) == value; });
      if (offered) continue;
      PortableEntity w = out.versions.empty() ? left.front() : out.versions.front();
      if (out.versions.empty()) {
        for (const auto& [k2, s2] : decided) values.put(w.payload, k2, s2.front());
      }
      values.put(w.payload, k, value);
      redigest(w);
      add_version(out.versions, w);
    }
  }
  if (out.versions.size() == 1) out.own.reset();
  return out;
}

}  // namespace config_sync::engine
