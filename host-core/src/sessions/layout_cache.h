// The session subsystem's view of the cached transcript layouts: sessions::session_layout,
// sessions::invalidate_transcript_layout and sessions::dedupe_records. They are defined with the
// transcript code (transcripts/layout_cache.h), which must drop a cached layout itself before it
// rewrites a transcript; this header is where session code should include them from.
#pragma once

#include "transcripts/layout_cache.h"
