#include "tools/edit_tool.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "text/utf8.h"
#include "tools/display_path.h"
#include "tools/file_access.h"
#include "tools/hashline/apply.h"
#include "tools/hashline/tag.h"
#include "tools/hashline/tag_cache.h"
#include "tools/tool_call.h"

namespace tools {
namespace {

namespace tag = hashline::tag;
using hashline::apply::EditSuccess;
using hashline::apply::LiveText;
using hashline::store::HashlineContext;

// Where `needle` occurs in `text`, left to right without overlap: the first offset and the
// count. The empty needle matches at every character boundary.
std::pair<size_t, size_t> find_matches(std::string_view text, std::string_view needle) {
  if (needle.empty()) {
    size_t boundaries = 1;
    for (size_t i = 0; i < text.size();) {
      i += std::max<size_t>(text::decode_utf8_unit(text, i).length, 1);
      ++boundaries;
    }
    return {0, boundaries};
  }
  size_t first = std::string_view::npos;
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    if (count == 0) first = at;
    ++count;
  }
  return {first, count};
}

// The operations of the replacement form, on the live file; fills in its tag (with marks for
// hashing the edited text) when not known yet.
ToolResult<std::string> replacement_ops(LiveText& live, const std::string& path,
                                        const std::string& old_string,
                                        const std::string& new_string) {
  const tag::NormalizedFile& file = live.file;
  const auto [offset, count] = find_matches(file.text, old_string);
  if (count == 0) {
    return tool_fail("EDIT_LEGACY_MATCH_FAILED",
                     fmt::format("old_string not found in {}; re-read the file to verify the "
                                 "content",
                                 path));
  }
  if (count > 1) {
    return tool_fail(
        "EDIT_LEGACY_MATCH_FAILED",
        fmt::format("old_string must match exactly once; found {} matches in {}", count, path));
  }
  auto ops = legacy_replace_ops(file.text, offset, old_string.size(), new_string);
  if (!ops) {
    return tool_fail("EDIT_NO_CHANGE", "new_string is identical to old_string; nothing to change");
  }
  if (!live.tag) live.tag = tag::tag_of_lf_text(file.text, &live.marks);
  return std::move(*ops);
}

nlohmann::json strings(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

void forget(const std::optional<HashlineContext>& ctx, std::string_view key) {
  if (ctx && ctx->store) ctx->store->invalidate_path(ctx->session_id, key);
}

// True when `a` and `b` name one file: the same path, or the same device and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  dev_t da = 0, db = 0;
  ino_t ia = 0, ib = 0;
  return file_access::identity(a, da, ia) && file_access::identity(b, db, ib) && da == db &&
         ia == ib;
}

}  // namespace

std::optional<std::string> legacy_replace_ops(std::string_view text, size_t offset,
                                              size_t old_length, std::string_view new_string) {
  std::string new_text;
  new_text.reserve(text.size() - old_length + new_string.size());
  new_text.append(text.substr(0, offset));
  new_text.append(new_string);
  new_text.append(text.substr(offset + old_length));

  const std::vector<std::string_view> old_lines = tag::split_lines(text);
  const std::vector<std::string_view> new_lines = tag::split_lines(new_text);
  const size_t old_n = old_lines.size();
  const size_t new_n = new_lines.size();
  size_t prefix = 0;
  while (prefix < old_n && prefix < new_n && old_lines[prefix] == new_lines[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < old_n - prefix && suffix < new_n - prefix &&
         old_lines[old_n - 1 - suffix] == new_lines[new_n - 1 - suffix]) {
    ++suffix;
  }
  const size_t first = prefix + 1;
  const size_t last = old_n - suffix;  // first > last: the old range is empty
  const bool old_empty = first > last;
  const size_t rows = new_n - suffix - prefix;

  if (old_empty && rows == 0) return std::nullopt;
  std::string ops;
  if (old_empty) {
    ops = prefix == 0 ? "PUT <1:\n" : fmt::format("PUT >{}:\n", prefix);
  } else if (rows == 0) {
    return fmt::format("CUT {}.={}\n", first, last);
  } else {
    ops = fmt::format("PUT {}.={}:\n", first, last);
  }
  for (size_t i = prefix; i < new_n - suffix; ++i) {
    ops.push_back('+');
    ops.append(new_lines[i]);
    ops.push_back('\n');
  }
  return ops;
}

ToolResult<nlohmann::json> tool_edit(const std::optional<std::filesystem::path>& workspace_root,
                                     const std::optional<std::filesystem::path>& scratch_root,
                                     const nlohmann::json& args, bool allow_external,
                                     const std::optional<HashlineContext>& hashline) {
  auto ws = require_workspace(workspace_root);
  if (!ws) return std::unexpected(ws.error());
  const std::string* path = file_access::string_arg(args, "path");
  if (path == nullptr) return tool_fail("INVALID_ARGUMENT", "path required");
  auto resolved = file_access::resolve_checked(*ws, scratch_root, *path, allow_external);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto file = file_access::open_existing(resolved->path);
  if (!file) return tool_fail(file.error().to_tool_error("read", path));
  auto bytes = file_access::read_rest(file->fd.get(),
                                      static_cast<size_t>(std::max<off_t>(file->st.st_size, 0)));
  if (!bytes) return tool_fail(bytes.error().to_tool_error("read", path));
  // A file hashed before and unchanged since (read it again to be sure of the bytes we hold)
  // keeps its tag; its bytes may even be its text as they are.
  std::optional<hashline::TextFacts> known;
  if (hashline && hashline->store) {
    known = hashline->store->tag_cache().find(file->st);
    struct stat now {};
    if (known && (::fstat(file->fd.get(), &now) != 0 || !hashline::same_identity(file->st, now))) {
      known.reset();
    }
  }
  LiveText live;
  if (known && known->plain) {
    live.file.text = std::move(*bytes);
  } else {
    live.file = tag::normalize_owned_bytes(std::move(*bytes));
  }
  if (known) live.tag = std::move(known->tag);
  file->fd.reset();

  const std::string* old_string = file_access::string_arg(args, "old_string");
  const std::string* new_string = file_access::string_arg(args, "new_string");
  const std::string* given_tag = file_access::string_arg(args, "tag");
  const std::string* given_ops = file_access::string_arg(args, "ops");
  std::string ops, edit_tag;
  if (given_ops != nullptr) {
    if (given_tag == nullptr) {
      return tool_fail("EDIT_TAG_REQUIRED",
                       "tag required; pass the 4-hex tag from the latest Read, Grep, Write, or "
                       "Edit");
    }
    ops = *given_ops;
    edit_tag = *given_tag;
  } else if (given_tag != nullptr) {
    return tool_fail("INVALID_ARGUMENT", "ops required");
  } else {
    if (old_string == nullptr || new_string == nullptr) {
      return tool_fail("EDIT_TAG_REQUIRED",
                       "tag required; pass the 4-hex tag from the latest Read, Grep, Write, or "
                       "Edit");
    }
    auto replacement = replacement_ops(live, *path, *old_string, *new_string);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    ops = std::move(*replacement);
    edit_tag = *live.tag;
  }

  const std::string display = display_tool_path(resolved->root, *ws, resolved->path);
  const std::string key = hashline::store::canonical_key(resolved->path);
  auto edit = hashline::apply::apply_edit(display, key, edit_tag, ops, std::move(live), hashline);
  if (!edit) return std::unexpected(std::move(edit.error()));

  nlohmann::json result = nlohmann::json::object();
  result["ops"] = strings(edit->applied);
  result["warnings"] = strings(edit->warnings);

  if (edit->remove) {
    if (auto removed = file_access::remove(resolved->path); !removed) {
      return tool_fail(removed.error().to_tool_error("delete", nullptr));
    }
    forget(hashline, key);
    result["path"] = display;
    result["root"] = workspace::label(resolved->root);
    result["deleted"] = true;
    return result;
  }

  const tag::NormalizedFile written{std::move(edit->text), edit->crlf, edit->bom};
  // The file's own line endings and byte-order mark go back on; plain LF text is written as it is.
  std::string encoded;
  if (written.crlf || written.bom)
    encoded = tag::encode_bytes(written.text, written.crlf, written.bom);
  const std::string_view out =
      written.crlf || written.bom ? std::string_view(encoded) : std::string_view(written.text);

  if (!edit->move_to) {
    if (auto saved = file_access::write_file(resolved->path, out, /*make_parents=*/false); !saved) {
      return tool_fail(saved.error().to_tool_error("write", path));
    }
    hashline::store::record_write(hashline, key, written, edit->tag);
    result["path"] = display;
    result["root"] = workspace::label(resolved->root);
    result["tag"] = edit->tag;
    result["header"] = tag::section_header(display, edit->tag);
    return result;
  }

  const std::string& destination = *edit->move_to;
  auto dest = file_access::resolve_checked(*ws, scratch_root, destination, allow_external);
  if (!dest) return std::unexpected(std::move(dest.error()));
  // A move onto the file itself must not end by removing what it just wrote.
  const bool onto_itself = same_file(resolved->path, dest->path);
  if (auto saved = file_access::write_file(dest->path, out, /*make_parents=*/!onto_itself);
      !saved) {
    return tool_fail(saved.error().to_tool_error("write", &destination));
  }
  if (!onto_itself) {
    if (auto removed = file_access::remove(resolved->path); !removed) {
      return tool_fail(removed.error().to_tool_error("move", nullptr));
    }
  }
  forget(hashline, key);
  const std::string dest_display = display_tool_path(dest->root, *ws, dest->path);
  const tag::NormalizedFile normalized = tag::normalize_file(out);
  hashline::store::record_write(hashline, hashline::store::canonical_key(dest->path), normalized,
                                edit->tag);
  result["path"] = dest_display;
  result["root"] = workspace::label(dest->root);
  result["tag"] = edit->tag;
  result["header"] = tag::section_header(dest_display, edit->tag);
  result["movedFrom"] = display;
  return result;
}

}  // namespace tools
