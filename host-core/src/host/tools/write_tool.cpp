#include "tools/write_tool.h"

#include <algorithm>
#include <memory>

#include "tools/display_path.h"
#include "tools/file_access.h"
#include "tools/hashline/content_digest.h"
#include "tools/hashline/tag.h"
#include "tools/hashline/tag_cache.h"
#include "tools/tool_call.h"

namespace tools {

namespace tag = hashline::tag;

ToolResult<nlohmann::json> tool_write(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    const confinement::CallConfinement* confined) {
  auto ws = require_workspace(workspace_root);
  if (!ws) return std::unexpected(std::move(ws.error()));
  const std::string* path = file_access::string_arg(args, "path");
  if (path == nullptr) return tool_fail("INVALID_ARGUMENT", "path required");
  const std::string* content = file_access::string_arg(args, "content");
  if (content == nullptr) return tool_fail("INVALID_ARGUMENT", "content required");

  const std::string stripped = tag::strip_write_markup(*content);
  auto resolved = file_access::resolve_checked(*ws, scratch_root, *path, allow_external, confined,
                                               confinement::Access::kWrite);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  if (auto written = file_access::write_file(resolved->path, stripped, /*make_parents=*/true);
      !written) {
    return tool_fail(written.error().to_tool_error("write", path));
  }
  auto file = file_access::open_existing(resolved->path);
  if (!file) return tool_fail(file.error().to_tool_error("read back", nullptr));
  auto back = file_access::read_rest(file->fd.get(),
                                     static_cast<size_t>(std::max<off_t>(file->st.st_size, 0)));
  if (!back) return tool_fail(back.error().to_tool_error("read back", nullptr));
  file->fd.reset();
  // The file an agent writes is often the one it edits next: the tag cache learns the bytes read
  // back (checked by their digest when they are read again, so never stale).
  hashline::TagCache* cache =
      hashline && hashline->store && back->size() >= hashline->store->tag_cache().min_file_bytes()
          ? &hashline->store->tag_cache()
          : nullptr;
  std::optional<hashline::ContentDigest> digest;
  if (cache) digest = hashline::content_digest(*back);
  bool plain = false;
  const tag::NormalizedFile normalized = tag::normalize_owned_bytes(std::move(*back), plain);
  std::string file_tag;
  if (cache && digest) {
    auto marks = std::make_shared<tag::TagMarks>();
    file_tag = tag::tag_of_lf_text(normalized.text, marks.get());
    hashline::LineIndex index = hashline::index_lines(normalized.text);
    hashline::TextFacts facts{file_tag, index.total_lines, plain, {}, std::move(marks)};
    if (plain) facts.line_starts = std::move(index.line_starts);
    cache->record_written(file->st, *digest, std::move(facts));
  } else {
    file_tag = tag::tag_of_lf_text(normalized.text);
  }
  const std::string display = display_tool_path(resolved->root, *ws, resolved->path);
  hashline::store::record_write(hashline, hashline::store::canonical_key(resolved->path),
                                normalized, file_tag);

  nlohmann::json result = nlohmann::json::object();
  result["path"] = display;
  result["root"] = workspace::label(resolved->root);
  result["bytes"] = stripped.size();
  result["tag"] = file_tag;
  result["header"] = tag::section_header(display, file_tag);
  return result;
}

}  // namespace tools
