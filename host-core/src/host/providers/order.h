// The display order of providers: one saved list of provider ids, first shown first, kept in
// the key-value table (namespace "app", key "providers.order") as a JSON array of strings.
//
// Every listing ends by sorting its providers into the saved order; `providers.reorder` moves
// one provider before or after another and saves the whole resulting order. The list is never
// pruned: ids of deleted providers stay in it without effect, and providers created after the
// last move list behind the saved ones, oldest first.
//
// A saved entry that is not an array of strings (only a damaged database can hold one, since
// the move always writes a sound list) is read as no saved order, with a warning, so that
// listings keep working and the next move replaces it.
//
// Thread safety: none of its own; callers hold the application state's lock.
#pragma once

#include <string>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "providers/records.h"
#include "secrets/store.h"

namespace providers::order {

// "before" or "after", exact; also accepted as the one-key object {"before": null}.
enum class Placement { kBefore, kAfter };

// The params of `providers.reorder`: an object with exactly these keys (others ignored, a key
// given twice refused) or an array of the three values in this order.
struct ProviderReorderInput {
  std::string id;         // the provider to move
  std::string target_id;  // "targetId": the provider next to which it goes
  Placement placement = Placement::kBefore;

  bool operator==(const ProviderReorderInput&) const = default;
};

const json::RecordFields<ProviderReorderInput>& json_record_fields(const ProviderReorderInput*);

// Reads the params; failure texts are the strict reader's ("missing field `targetId`",
// "invalid length 2, expected struct ProviderReorderInput with 3 elements",
// "unknown variant `Before`, expected `before` or `after`").
Result<ProviderReorderInput> read_reorder_input(const json::Value& params);

// Sorts a listing (already oldest first) stably into the saved order: providers the list names
// come first at their position (an id named twice counts at its last position), the others
// keep their order behind them. No entry, an empty list or a damaged entry changes nothing.
// Fails only when the key-value table cannot be read.
Status apply_saved_order(db::model::Database& db, std::vector<model::ProviderPublic>& providers);

// Moves `id` next to `target_id` in the current display order (disabled providers included)
// and saves the whole order. True when the provider is now in its requested place, whether it
// moved or was already there (then nothing is written); false when either id names no
// provider. Fails with a listing or key-value write error.
Result<bool> reorder_providers(db::model::Database& db, const secrets::SecretStore& secrets,
                               const ProviderReorderInput& input);

}  // namespace providers::order
