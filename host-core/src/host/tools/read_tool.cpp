#include "tools/read_tool.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "text/base64.h"
#include "text/case.h"
#include "text/utf8.h"
#include "tools/count_arg.h"
#include "tools/display_path.h"
#include "tools/file_access.h"
#include "tools/hashline/read_window.h"
#include "tools/hashline/tag.h"
#include "tools/hashline/tag_cache.h"
#include "tools/read_indexed.h"
#include "tools/read_stream.h"
#include "tools/tool_call.h"
#include "tools/workspace.h"

namespace tools {
namespace {

namespace tag = hashline::tag;

constexpr std::array<std::string_view, 33> kBinaryExtensions = {
    "7z",   "a",   "bin", "class", "dat", "dll",  "doc", "docx", "dylib", "exe",  "gz",
    "ico",  "jar", "lib", "o",     "obj", "odp",  "ods", "odt",  "pdf",   "png",  "ppt",
    "pptx", "pyc", "pyo", "so",    "tar", "wasm", "war", "webp", "xls",   "xlsx", "zip"};

bool is_binary_extension(std::string_view ext) {
  return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), ext) !=
         kBinaryExtensions.end();
}

// A non-negative JSON integer, else 0.
size_t read_offset(const nlohmann::json& args) {
  auto it = args.find("offset");
  if (it == args.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<size_t>(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<size_t>(it->get<int64_t>());
  }
  return 0;
}

bool image_content_ok(std::string_view mime, std::string_view bytes) {
  if (mime == "image/png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  if (mime == "image/gif") return bytes.starts_with("GIF8");
  if (mime == "image/webp") return bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
  return false;
}

std::string notices(size_t offset, const ReadFacts& facts) {
  std::vector<std::string> out;
  const hashline::ReadWindow& w = facts.window;
  if (w.shown_lines == 0 && offset > 0) {
    out.push_back(fmt::format("offset {} is past the end of the file ({} lines total)", offset,
                              facts.total_lines));
  }
  if (w.budget_exhausted) {
    out.push_back(
        fmt::format("stopped at the {}KB result budget", hashline::kReadWindowBytes / 1024));
  }
  if (w.has_more) {
    out.push_back(fmt::format("{} lines total; next offset is {}", facts.total_lines,
                              offset + w.shown_lines));
  } else if (w.shown_lines > 0 || offset == 0) {
    out.push_back(fmt::format("end of file ({} lines total)", facts.total_lines));
  }
  if (w.cut_lines > 0) {
    out.push_back(fmt::format("{} line(s) longer than {} characters were cut", w.cut_lines,
                              hashline::kReadLineChars));
  }
  std::string joined;
  for (const std::string& n : out) {
    if (!joined.empty()) joined += "; ";
    joined += n;
  }
  return joined;
}

}  // namespace

std::optional<std::string_view> inline_image_mime(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string& s = path.native();
  const size_t slash = s.rfind('/');
  const std::string_view name =
      std::string_view(s).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::to_lower(text::to_utf8_lossy(name.substr(dot + 1)));
}

std::string quoted_argument(std::string_view in) {
  std::string out = "\"";
  for (size_t i = 0; i < in.size();) {
    const text::Utf8Unit u = text::decode_utf8_unit(in, i);
    const char32_t c = u.kind == text::Utf8Unit::kValid ? u.scalar : text::kReplacementChar;
    const std::string_view raw = in.substr(i, u.length);
    i += u.length;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(c));
    } else if (u.kind == text::Utf8Unit::kValid) {
      out += raw;
    } else {
      text::append_utf8(out, text::kReplacementChar);
    }
  }
  out += '"';
  return out;
}

ToolResult<nlohmann::json> read_image_block(int fd, std::string_view display_path, uint64_t size,
                                            std::string_view mime) {
  if (size > kImageMaxBytes) {
    return tool_fail("TOOL_FAILED",
                     fmt::format("{} is {} bytes; images above {} bytes are not inlined",
                                 display_path, size, kImageMaxBytes));
  }
  auto bytes = file_access::read_rest(fd, static_cast<size_t>(size), kImageMaxBytes + 1);
  if (!bytes) return tool_fail("TOOL_FAILED", "read failed: " + bytes.error().text);
  if (bytes->size() > kImageMaxBytes) {
    return tool_fail("TOOL_FAILED",
                     fmt::format("{} exceeds {} bytes; images above this limit are not inlined",
                                 display_path, kImageMaxBytes));
  }
  if (!image_content_ok(mime, *bytes)) {
    return tool_fail("TOOL_BINARY_CONTENT",
                     fmt::format("{} does not look like a valid {} image", display_path, mime));
  }
  nlohmann::json image = {{"data", text::base64_encode(*bytes)}, {"mimeType", mime}};
  nlohmann::json result = nlohmann::json::object();
  result["path"] = display_path;
  result["text"] =
      fmt::format("Image file {} ({} bytes, {}); the image is attached to this result.",
                  display_path, bytes->size(), mime);
  result["images"] = nlohmann::json::array({std::move(image)});
  return result;
}

ToolResult<nlohmann::json> read_image_block(const std::filesystem::path& path,
                                            std::string_view display_path, uint64_t size,
                                            std::string_view mime) {
  if (size > kImageMaxBytes) return read_image_block(-1, display_path, size, mime);
  auto file = file_access::open_existing(path);
  if (!file) {
    const std::string shown(display_path);
    return tool_fail(file.error().to_tool_error("read", &shown));
  }
  return read_image_block(file->fd.get(), display_path, size, mime);
}

ToolResult<nlohmann::json> tool_read(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    const confinement::CallConfinement* confined) {
  auto ws = require_workspace(workspace_root);
  if (!ws) return std::unexpected(std::move(ws.error()));
  const std::string* path_arg = file_access::string_arg(args, "path");
  if (path_arg == nullptr) return tool_fail("INVALID_ARGUMENT", "path required");
  const std::string& path = *path_arg;
  auto resolved = file_access::resolve_checked(*ws, scratch_root, path, allow_external, confined,
                                               confinement::Access::kRead);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const size_t offset = read_offset(args);
  const size_t limit = positive_count_arg(args, "limit", kReadDefaultLimit, kReadMaxLimit);

  // Taken before the file is first looked at: the tag cache trusts only files whose times are
  // clearly older than this moment.
  const hashline::Moment looked = hashline::Moment::now();
  auto file = file_access::open_existing(resolved->path);
  if (!file) return tool_fail(file.error().to_tool_error("read", &path));
  if (S_ISDIR(file->st.st_mode)) {
    return tool_fail("READ_PATH_IS_DIRECTORY",
                     fmt::format("Read requires a file, but {} is a directory; use Glob with "
                                 "path={} and pattern=\"**/*\" (activate Glob first if it is "
                                 "deferred)",
                                 path, quoted_argument(path)));
  }
  if (!S_ISREG(file->st.st_mode)) {
    return tool_fail("INVALID_ARGUMENT", "Read requires a regular file: " + path);
  }
  const uint64_t file_bytes = static_cast<uint64_t>(std::max<off_t>(file->st.st_size, 0));

  const std::string display = display_tool_path(resolved->root, *ws, resolved->path);
  if (auto ext = lower_extension(resolved->path)) {
    if (auto mime = inline_image_mime(*ext)) {
      return read_image_block(file->fd.get(), display, file_bytes, *mime);
    }
    if (is_binary_extension(*ext)) {
      return tool_fail(
          "TOOL_BINARY_CONTENT",
          fmt::format("{} is a binary file (.{}) and has no text to read", display, *ext));
    }
  }

  const std::string key = hashline::store::canonical_key(resolved->path);
  hashline::TagCache* cache =
      hashline && hashline->store ? &hashline->store->tag_cache() : nullptr;
  // A file read before and unchanged since needs no hashing; when its bytes are its text and
  // the store keeps no text this large anyway, only the window's lines are read. A file that
  // changes while it is read is read again the ordinary way.
  std::optional<hashline::TextFacts> known = cache ? cache->find(file->st) : std::nullopt;
  auto unchanged = [&] {
    struct stat now {};
    return ::fstat(file->fd.get(), &now) == 0 && hashline::same_identity(file->st, now);
  };
  ReadFacts facts;
  bool done = false;
  if (known && known->plain && file_bytes > hashline::store::kMaxKeptTextBytes) {
    auto window = read_indexed_window(file->fd.get(), file_bytes, *known, display, offset, limit);
    if (!window) return tool_fail("TOOL_FAILED", "read failed: " + window.error());
    if (unchanged()) {
      facts.tag = std::move(known->tag);
      facts.total_lines = known->total_lines;
      facts.window = std::move(*window);
      if (hashline && hashline->store) {
        hashline->store->record_unkept(hashline->session_id, key, facts.tag,
                                       std::move(facts.window.seen));
      }
      done = true;
    } else {
      known.reset();
    }
  }
  if (!done && file_bytes > kStreamedReadBytes) {
    auto streamed = stream_read_window(file->fd.get(), display, offset, limit);
    if (!streamed) return tool_fail("TOOL_FAILED", "read failed: " + streamed.error());
    if (streamed->binary) {
      return tool_fail("TOOL_BINARY_CONTENT",
                       display + " looks like binary content and was not read as text");
    }
    facts = std::move(streamed->facts);
    if (hashline && hashline->store) {
      // A text this large is never kept; the store files the version by its tag alone.
      hashline->store->record_unkept(hashline->session_id, key, facts.tag,
                                     std::move(facts.window.seen));
    }
  } else if (!done) {
    auto bytes = file_access::read_rest(file->fd.get(), static_cast<size_t>(file_bytes));
    if (!bytes) return tool_fail("TOOL_FAILED", "read failed: " + bytes.error().text);
    if (known && !unchanged()) known.reset();
    // A known file was text when it was hashed, and these are the same bytes.
    if (!known && tag::looks_binary_bytes(*bytes)) {
      return tool_fail("TOOL_BINARY_CONTENT",
                       display + " looks like binary content and was not read as text");
    }
    // A file a Write or Edit has just written is known by the digest of its bytes; once it has
    // settled, its facts are offered as those of any file read whole, so that later reads of it
    // need only its window.
    if (!known && cache) {
      known = cache->find_written(file->st, *bytes);
      struct stat after {};
      if (known && ::fstat(file->fd.get(), &after) == 0) {
        cache->offer(file->fd.get(), file->st, after, looked, *known);
      }
    }
    bool plain = false;
    tag::NormalizedFile normalized;
    if (known && known->plain) {
      normalized.text = std::move(*bytes);
    } else {
      normalized = tag::normalize_owned_bytes(std::move(*bytes), plain);
    }
    if (known) {
      facts.tag = std::move(known->tag);
      facts.total_lines = known->total_lines;
    } else {
      facts.tag = tag::tag_of_lf_text(normalized.text);
      hashline::LineIndex index = hashline::index_lines(normalized.text);
      facts.total_lines = index.total_lines;
      struct stat after {};
      if (cache && ::fstat(file->fd.get(), &after) == 0) {
        hashline::TextFacts learned{facts.tag, facts.total_lines, plain, {}, nullptr};
        if (plain) learned.line_starts = std::move(index.line_starts);
        cache->offer(file->fd.get(), file->st, after, looked, std::move(learned));
      }
    }
    facts.window = hashline::format_read_window(display, normalized.text, facts.tag, offset, limit);
    hashline::store::record_read(hashline, key, normalized, facts.tag,
                                 std::move(facts.window.seen));
  }

  const hashline::ReadWindow& w = facts.window;
  nlohmann::json result = nlohmann::json::object();
  result["path"] = display;
  result["root"] = workspace::label(resolved->root);
  result["content"] = w.text;
  result["tag"] = facts.tag;
  result["truncated"] = w.budget_exhausted || w.cut_lines > 0;
  result["offset"] = offset;
  result["lineCount"] = w.shown_lines;
  result["totalLines"] = facts.total_lines;
  result["fileBytes"] = file_bytes;
  if (std::string notice = notices(offset, facts); !notice.empty()) result["notice"] = notice;
  return result;
}

}  // namespace tools
