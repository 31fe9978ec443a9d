// A device for the configuration benchmarks: the application state of a data root under `base`,
// with the home and global capability folders the capture and the apply read pointed at folders
// beside it through the environment (this process's, so one device at a time).
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "fail.h"
#include "app/state.h"

namespace bench {

inline state::AppState open_device(const std::filesystem::path& base) {
  std::filesystem::create_directories(base / "data");
  std::filesystem::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("QUOR_AGENT_AGENTS_DIR", (base / "agents").c_str(), 1);
  auto opened = state::AppState::open(base / "data");
  if (!opened) die(opened.error().message);
  return std::move(*opened);
}

}  // namespace bench
