#include "local_zone.h"

#include <date/tz.h>
#include <stdlib.h>

#include <exception>
#include <string_view>

namespace local_time {

const date::time_zone* zone() {
  if (const char* tz = ::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace local_time
