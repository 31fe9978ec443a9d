// Readable failure output for the sync records in GoogleTest assertions.
#pragma once

#include <ostream>

#include "config_sync/records.h"

namespace config_sync::domains {

inline void PrintTo(const PortableEntity& e, std::ostream* os) {
  *os << e.domain << "/" << e.entity_id << " '" << e.label << "' " << e.digest.substr(0, 8)
      << (e.deleted ? " deleted" : "") << (e.requires_approval ? " approval" : "") << " "
      << e.payload.dump();
}

}  // namespace config_sync::domains
