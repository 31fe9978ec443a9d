#include "transcripts/lookups.h"

#include <fcntl.h>

#include <cerrno>

#include "json/reader.h"
#include "platform/fd.h"
#include "text/whitespace.h"
#include "transcripts/damaged_lines.h"
#include "transcripts/files.h"
#include "transcripts/line_reader.h"
#include "transcripts/list_sessions.h"
#include "transcripts/sniff.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace light {

// Light records: only the keys a lookup needs; everything else is skipped unbuilt.
struct MessageIdentity {
  std::string id;
};
struct CallIdentity {
  std::optional<std::string> call_id;
};
struct ToolIdentity {
  std::string role;
  std::vector<CallIdentity> blocks;
};

const json::RecordFields<MessageIdentity>& json_record_fields(const MessageIdentity*) {
  static const json::RecordFields<MessageIdentity> record_fields(
      "Identity", {json::required("id", &MessageIdentity::id)});
  return record_fields;
}
const json::RecordFields<CallIdentity>& json_record_fields(const CallIdentity*) {
  static const json::RecordFields<CallIdentity> record_fields(
      "CallIdentity", {json::optional("callId", &CallIdentity::call_id)});
  return record_fields;
}
const json::RecordFields<ToolIdentity>& json_record_fields(const ToolIdentity*) {
  static const json::RecordFields<ToolIdentity> record_fields(
      "ToolIdentity", {json::required("role", &ToolIdentity::role),
                       json::required("blocks", &ToolIdentity::blocks)});
  return record_fields;
}

}  // namespace light

namespace {

// The id of the message line at `offset`; a damaged line has the one the readers give it.
std::string line_message_id(std::string_view line, bool utf8, uint64_t offset) {
  if (utf8) {
    if (auto ident = json::read_record<light::MessageIdentity>(line)) return std::move(ident->id);
  }
  return unreadable_message_id(line, offset);
}

}  // namespace

Result<std::optional<uint64_t>> find_message_position(const fs::path& data_root,
                                                      std::string_view id,
                                                      const TranscriptLayout& layout,
                                                      std::string_view message_id) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_fd(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()));
  platform::UniqueFd fd = std::move(*opened);
  LineReader reader(fd.get());
  std::string line;
  for (size_t i = layout.messages.size(); i-- > 0;) {
    release_if_huge(line);
    TRY(reader.seek(layout.messages[i]));
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) continue;
    if (line_message_id(line, !reader.last_line_invalid(), layout.messages[i]) == message_id)
      return std::optional<uint64_t>(i);
  }
  return std::optional<uint64_t>();
}

Result<bool> transcript_contains_id(const fs::path& data_root, std::string_view id,
                                    std::string_view message_id) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_if_exists(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path->string()));
  if (!*opened) return false;
  platform::UniqueFd fd = std::move(**opened);
  const bool verbatim = is_json_verbatim(message_id);
  LineReader reader(fd.get());
  std::string line;
  for (;;) {
    release_if_huge(line);
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return false;
    if (reader.last_line_invalid()) continue;
    std::string_view t = text::trim(line);
    auto kind = sniff_line_kind(t);
    if (!kind || *kind != "message") continue;
    if (verbatim && t.find(message_id) == std::string_view::npos) continue;
    auto ident = json::read_record<light::MessageIdentity>(t);
    if (ident && ident->id == message_id) return true;
  }
}

Result<std::optional<MessageRecord>> read_tool_call(const fs::path& data_root, std::string_view id,
                                                    const std::vector<uint64_t>& offsets,
                                                    std::string_view tool_call_id) {
  using None = std::optional<MessageRecord>;
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_fd(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()));
  platform::UniqueFd fd = std::move(*opened);
  const bool verbatim = is_json_verbatim(tool_call_id);
  LineReader reader(fd.get());
  std::string line;
  for (size_t i = offsets.size(); i-- > 0;) {
    release_if_huge(line);
    TRY(reader.seek(offsets[i]));
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()));
    if (reader.last_line_invalid()) continue;
    if (verbatim && line.find(tool_call_id) == std::string::npos) continue;
    auto tool = json::read_record<light::ToolIdentity>(line);
    if (!tool || tool->role != "tool") continue;
    bool match = false;
    for (const auto& b : tool->blocks) {
      if (b.call_id && *b.call_id == tool_call_id) {
        match = true;
        break;
      }
    }
    if (!match) continue;
    auto full = read_message_record(line);
    if (!full) return fail(std::move(full.error()));
    return None(std::move(*full));
  }
  return None();
}

Result<std::vector<std::string>> list_transcript_sessions(const fs::path& data_root) {
  return list_session_files(data_root, ".jsonl", ".revisions");
}

}  // namespace transcripts
