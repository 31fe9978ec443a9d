#include "transcripts/damaged_lines.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <mutex>
#include <unordered_set>

#include "json/reader.h"
#include "text/utf8.h"
#include "transcripts/sniff.h"

namespace transcripts {
namespace {

// At most this many damaged lines are remembered; past it every read logs them again (still at
// most once per line and read).
constexpr size_t kRememberedLines = 65536;

struct LoggedLines {
  std::mutex mu;
  std::unordered_set<uint64_t> digests;
};

LoggedLines& logged_lines() {
  static LoggedLines* l = new LoggedLines();  // lives for the whole process
  return *l;
}

// True the first time this line is seen by this process.
bool first_sighting(const std::filesystem::path& path, uint64_t offset, std::string_view bytes) {
  const uint64_t digest = std::hash<std::string_view>()(path.native()) * 0x9E3779B97F4A7C15ULL ^
                          std::hash<std::string_view>()(bytes) ^ (offset * 0xC2B2AE3D27D4EB4FULL);
  LoggedLines& l = logged_lines();
  std::lock_guard lock(l.mu);
  if (l.digests.contains(digest)) return false;
  if (l.digests.size() < kRememberedLines) l.digests.insert(digest);
  return true;
}

// The unescaped value of a raw JSON string content; none when it does not unescape. A control
// character cannot stand in a JSON string as it is: a string holding one was not read whole (a
// zeroed block of the disk runs through it, say), and none of it is taken.
std::optional<std::string> unescaped(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw) {
    if (c < 0x20) return std::nullopt;
  }
  if (raw->find('\\') == std::string_view::npos) return std::string(*raw);
  std::string quoted;
  quoted.reserve(raw->size() + 2);
  quoted += '"';
  quoted += *raw;
  quoted += '"';
  auto v = json::read_as<std::string>(quoted);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The line as text: itself when it is UTF-8, else its lossy decoding kept in `storage`.
std::string_view as_text(std::string_view line, std::string& storage) {
  if (text::is_valid_utf8(line)) return line;
  storage = text::to_utf8_lossy(line);
  return storage;
}

std::string id_of(std::string_view text, uint64_t offset) {
  auto id = unescaped(top_level_string(text, "id"));
  return id && !id->empty() ? std::move(*id) : "unreadable-" + std::to_string(offset);
}

}  // namespace

UnreadableMessage unreadable_message(std::string_view line, uint64_t offset, size_t position) {
  std::string storage;
  const std::string_view text = as_text(line, storage);
  return UnreadableMessage{.offset = offset,
                           .position = position,
                           .id = id_of(text, offset),
                           .role = unescaped(top_level_string(text, "role")),
                           .created_at = unescaped(top_level_string(text, "createdAt"))};
}

std::string unreadable_message_id(std::string_view line, uint64_t offset) {
  std::string storage;
  return id_of(as_text(line, storage), offset);
}

void warn_damaged_line(std::string_view what, const std::filesystem::path& path, uint64_t offset,
                       std::optional<uint64_t> line_number, std::string_view bytes,
                       std::string_view error) {
  if (!first_sighting(path, offset, bytes)) {
    spdlog::debug("damaged transcript line reported before path={} offset={}", path.string(),
                  offset);
  } else if (line_number) {
    spdlog::warn("{} path={} line={} offset={} error={}", what, path.string(), *line_number, offset,
                 error);
  } else {
    spdlog::warn("{} path={} offset={} error={}", what, path.string(), offset, error);
  }
}

}  // namespace transcripts
