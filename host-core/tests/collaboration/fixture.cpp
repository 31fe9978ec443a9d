#include "fixture.h"

#include "transcripts/session_layout.h"

namespace collab_test {

void forget_cached_layouts() {
  for (const char* id : {"src", "dst", "third"}) sessions::invalidate_transcript_layout(id);
}

}  // namespace collab_test
