// Process-wide SQLite settings.
#pragma once

namespace db {

// Applies the settings that must precede SQLite's initialisation (the first open or VFS
// registration of the process); later calls do nothing. Thread-safe.
void configure_sqlite();

}  // namespace db
