// Shared helpers for the transcript tests: a temporary data root, file helpers and captured log
// lines. Faults in the file layer come from common/file_faults.h.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/file_faults.h"
#include "common/files.h"
#include "transcripts/records.h"

namespace txtest {

namespace fs = std::filesystem;

// A temporary data root (removed with everything in it when the test ends) and the paths of
// its sessions folder.
class TempRoot {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path sessions() const { return path() / "sessions"; }
  fs::path file(const std::string& name) const { return sessions() / name; }

 private:
  test_files::TempDir dir_{"velt-tx"};
};

inline std::string slurp(const fs::path& p) { return test_files::read(p); }
inline void spit(const fs::path& p, const std::string& s) { test_files::write(p, s); }

inline void append_raw(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << s;
}

// Captures what the process logs while alive.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

inline transcripts::MessageRecord msg(std::string id, std::string text = "hello",
                                      std::string role = "user") {
  transcripts::MessageRecord m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.blocks = json::Value::array({json::Value{{"type", "text"}, {"text", text}}});
  m.created_at = "2026-01-02T03:04:05.678Z";
  return m;
}

inline transcripts::CompactionRecord compaction(std::string id, std::string through) {
  transcripts::CompactionRecord c;
  c.id = std::move(id);
  c.summary = "summary of " + through;
  c.through_message_id = std::move(through);
  c.tokens_before = 1234;
  c.created_at = "2026-01-02T03:04:05.678Z";
  return c;
}

}  // namespace txtest
