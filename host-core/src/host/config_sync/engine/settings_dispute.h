// A dispute over the application settings entity, decided key by key.
//
// The settings are one entity of many independent keys: two devices that change different keys
// keep both, and only a key changed differently on two devices is in dispute. When conflict copies
// are involved (conflict_copies.h), each side holds a set of versions of the entity; read whole,
// a change to any other key would make every copy a new version, so an answered dispute would
// come back with each edit elsewhere, and a fresh device's empty settings would count as one more
// version. So each top-level key of the payloads is decided apart, over the sets of values the
// versions of each side hold for it (a missing key is a value too), with the rules of a whole
// version (conflict_copies.h): L = R: L. L = B: R. R = B: L. Else what both hold, and what either
// holds that the base did not; nothing left: R. No base version at all reads as a base of {}, so a
// fresh device's {} takes the other side's keys.
//
// Keys left with one value are settled: every version of the result holds that value. When no key
// is left with more, the result is the one settled entity; else the versions in dispute are the
// sides' own versions (this device's first) with the settled keys put in, those holding a value
// that was superseded left out, and one added for any value in dispute that no version carries.
//
// What this device has seen (`SeenHere`, none for two tips joined) counts as the base's too, as
// conflict_copies.h says for whole versions: a version of the right side that it dismissed, once
// the base holds one of the right side's versions (its answer), and a version it held when last
// asked. A version of the right side also matches in its form before the settled keys changed
// (those keys set back to the base's values), so that an answer stays an answer when another
// device has changed another key since.
//
// Pure function: no storage, no lock, no network; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "config_sync/records.h"

namespace config_sync::engine {

struct SeenHere {
  // Whether this device turned the version (plain id, digest as such) down as a copy of its key.
  std::function<bool(const domains::PortableEntity&)> dismissed;
  const std::vector<domains::PortableEntity>* held = nullptr;  // versions held when last asked
};

struct SettingsOutcome {
  std::vector<domains::PortableEntity> versions;  // plain ids, digests recomputed; none twice
  std::optional<size_t> own;  // the version that carries the left side's one version
  bool had_base = false;      // the base held a version (else the base read as {})
};

// None when the entity cannot be decided key by key: a side without any version, a tombstone,
// or a payload that is not a JSON object; the caller then decides whole versions.
std::optional<SettingsOutcome> decide_settings(const std::vector<domains::PortableEntity>& base,
                                               const std::vector<domains::PortableEntity>& left,
                                               const std::vector<domains::PortableEntity>& right,
                                               const SeenHere* seen);

}  // namespace config_sync::engine
