// The time zone of "local time": `TZ` when it names a zone the system's tz database knows (a
// leading ':' is ignored), else the system's zone, else UTC. Looked up on every call, so a test
// that changes `TZ` sees the new zone.
//
// Thread safety: safe from any thread (the zone database is immutable once loaded).
#pragma once

namespace date {
class time_zone;
}

namespace local_time {

const date::time_zone* zone();

}  // namespace local_time
