#include "state.h"

namespace state {

Result<AppState> AppState::open(const std::filesystem::path& data_root) {
  AppState s;
  s.data_root = data_root;
  s.started_at = runtime::Clock::now();
  return s;
}

void AppState::shutdown() { shutting_down = true; }

}  // namespace state
