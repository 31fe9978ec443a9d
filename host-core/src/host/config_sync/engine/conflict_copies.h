// The conflict copies a remote revision carries, as the next merge of this device reads them.
//
// A merge that meets a conflict keeps both versions in the revision it publishes, as
// "<id>:local" and "<id>:remote", and nothing under the plain id; the user answers on some
// device later. Taken as ordinary entities by the next merge, such a revision says that the
// plain entity was deleted remotely and that two new ones appeared. Two faults follow: an answer
// given here never leaves this device (the copies come back with every revision, the plain
// entity never does, and every device is asked again), and a local version of the plain entity
// that differs from the base makes the merge fail for want of its remote side.
//
// merge_sides_for_copies prepares the three sides of the merge for that. For each logical key of
// which the remote holds copies but not the plain entity:
//
//   answered here  the base holds the plain entity in the version of one of the copies (as the
//                  apply stores an approved copy: suffix cut, digest recomputed) and every other
//                  copy is dismissed in the version the remote holds. The remote side reads as
//                  the base's entity and the copies leave it, so the answer goes out with the
//                  next revision and the other devices take it over like any remote change.
//   still open     base and local sides leave the plain entity out: the revision carries the
//                  copies and no plain entity until the conflict is answered, and this device
//                  keeps its own version meanwhile.
//
// None when the remote holds no such copies: the merge then takes the three sides as they are.
// Only the entity lists are changed; the other manifest fields are copied.
//
// Pure function: no storage, no lock, no network; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config_sync/records.h"

namespace config_sync::engine {

struct MergeSides {
  std::optional<domains::RevisionManifest> base;
  domains::RevisionManifest local;
  domains::RevisionManifest remote;
};

// `dismissed` is the stored map of dismissal keys to the digests turned down.
std::optional<MergeSides> merge_sides_for_copies(
    const domains::RevisionManifest* base, const domains::RevisionManifest& local,
    const domains::RevisionManifest& remote, const std::map<std::string, std::string>& dismissed);

}  // namespace config_sync::engine
