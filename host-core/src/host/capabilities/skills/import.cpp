// import_skill of the skill registry: a skill brought in from a file or folder elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "capabilities/directories.h"
#include "capabilities/identifiers.h"
#include "capabilities/moves.h"
#include "capabilities/skills/documents.h"
#include "capabilities/skills/internal.h"
#include "capabilities/skills/registry.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace user_skills {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

enum class Mode { kCopy, kLink };
enum class Shape { kFile, kFolder, kNone };

// stat(2) with links followed; a path holding NUL never reaches the file system.
Shape shape_on_disk(const fs::path& p) {
  if (p.native().find('\0') != std::string::npos) return Shape::kNone;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Shape::kNone;
  if (S_ISDIR(st.st_mode)) return Shape::kFolder;
  if (S_ISREG(st.st_mode)) return Shape::kFile;
  return Shape::kNone;
}

// The source's own name, also when it was given with trailing separators.
std::string own_name(const fs::path& source) {
  fs::path p = source;
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

struct Document {
  std::string text;
  ac::FrontMatter front_matter;
};

Result<Document> read_source(const fs::path& path, std::string_view too_large,
                             std::string_view empty) {
  auto text = platform::read_file(path);
  if (!text) return fail(std::move(text.error()).context("read " + path.string()));
  if (!text::is_valid_utf8(*text))
    return fail(err("stream did not contain valid UTF-8").context("read " + path.string()));
  if (text->size() > kMaxDocumentBytes) return fail("SKILL_INVALID", too_large);
  Document d{std::move(*text), {}};
  d.front_matter = ac::parse_front_matter(d.text);
  if (text::is_blank(d.front_matter.body)) return fail("SKILL_INVALID", empty);
  return d;
}

// The front matter's clipped name (a blank `name` gives the empty name), else the fallback.
std::string import_name(const ac::FrontMatter& fm, std::string_view fallback) {
  if (auto it = fm.values.find("name"); it != fm.values.end()) return clip(it->second, kMaxNameChars);
  if (fm.blank_keys.contains("name")) return "";
  return clip(fallback, kMaxNameChars);
}

}  // namespace

Result<UserSkillRecord> UserSkillRegistry::import_skill(const fs::path& source,
                                                        const UserSkillInput& input) {
  Mode mode = Mode::kCopy;
  if (input.mode) {
    const std::string_view m = text::trim(*input.mode);
    if (m == "symlink" || m == "link")
      mode = Mode::kLink;
    else if (!m.empty() && m != "copy")
      return fail("SKILL_INVALID", "unknown import mode `" + std::string(m) + "`");
  }
  Shape shape;
  if (input.shape) {
    const std::string_view s = text::trim(*input.shape);
    if (s == "dir" || s == "directory")
      shape = Shape::kFolder;
    else if (s == "file")
      shape = Shape::kFile;
    else
      return fail("SKILL_INVALID", "unknown import shape `" + std::string(s) + "`");
  } else {
    shape = shape_on_disk(source);
    if (shape == Shape::kNone) return fail("SKILL_INVALID", "import source does not exist");
  }

  auto lp = level_and_project(input);
  if (!lp) return fail(std::move(lp.error()));
  const auto& [level, project] = *lp;
  auto existing = scan_level(level, project, project);
  if (!existing) return fail(std::move(existing.error()));
  if (existing->size() >= kMaxSkillsPerLevel) return fail("SKILL_INVALID", "at most 128 skills");
  auto dir = ac::capability_dir(level, view_of(project), "skills");
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(platform::os_error("", ec.value()).context("create " + dir->string()));

  const bool folder = shape == Shape::kFolder;
  Document doc;
  std::string name;
  if (folder) {
    if (shape_on_disk(source) != Shape::kFolder)
      return fail("SKILL_INVALID", "import directory source does not exist");
    const fs::path skill_md = source / "SKILL.md";
    if (shape_on_disk(skill_md) != Shape::kFile)
      return fail("SKILL_INVALID", "directory import needs a SKILL.md at the root");
    auto d = read_source(skill_md, "SKILL.md exceeds 131072 bytes", "SKILL.md is empty");
    if (!d) return fail(std::move(d.error()));
    doc = std::move(*d);
    std::string folder_name = own_name(source);
    if (!text::is_valid_utf8(folder_name)) folder_name.clear();
    name = import_name(doc.front_matter, folder_name);
    if (name.empty()) return fail("SKILL_INVALID", "SKILL.md needs a name");
  } else {
    if (shape_on_disk(source) != Shape::kFile)
      return fail("SKILL_INVALID", "import file source does not exist");
    auto d = read_source(source, "document exceeds 131072 bytes", "document is empty");
    if (!d) return fail(std::move(d.error()));
    doc = std::move(*d);
    name = import_name(doc.front_matter, ac::path_stem_for_id(source));
    if (name.empty()) return fail("SKILL_INVALID", "the file needs a name");
  }

  std::string id;
  if (input.id && ac::valid_capability_id(*input.id, kMaxIdBytes))
    id = *input.id;
  else
    id = ac::capability_id(name, folder ? source / name : source, kMaxIdBytes);
  if (!ac::valid_capability_id(id, kMaxIdBytes))
    return fail("SKILL_INVALID", folder ? "the directory needs a name or a valid id"
                                        : "the file needs a name or a valid id");

  // The listing names the skill after its new place when the document names none: the identity
  // it will derive is what the conflicts, the enable state and the answer use.
  const fs::path document = skill_document_path(*dir, id, folder);
  auto identity = scan_identity(doc.front_matter, document);
  if (!identity)
    return fail("SKILL_INVALID", folder ? "SKILL.md needs a name" : "the file needs a name");
  const auto& [listed_name, listed_id] = *identity;
  for (const auto& r : *existing) {
    if (r.id == id || r.id == listed_id || text::equals_ignore_ascii_case(r.name, name) ||
        text::equals_ignore_ascii_case(r.name, listed_name))
      return fail("SKILL_INVALID", "a skill with this name already exists at this level");
  }

  const fs::path destination = folder ? document.parent_path() : document;
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0)
    return fail("SKILL_INVALID", "destination already exists: " + destination.string());
  if (mode == Mode::kLink) {
    // The link must name the same file as the checks above, whatever folder reads it later.
    const fs::path target = fs::absolute(source, ec);
    if (ec || ::symlink(target.c_str(), destination.c_str()) != 0) {
      const int e = ec ? ec.value() : errno;
      return fail(platform::os_error(e).context("symlink " + destination.string() + " -> " +
                                                source.string()));
    }
  } else if (folder) {
    if (auto s = ac::copy_directory_tree(source, destination, false); !s)
      return fail(std::move(s.error()));
  } else {
    if (auto s = platform::copy_file(source, destination, platform::Durability::kAtomic); !s)
      return fail(std::move(s.error())
                      .context("copy " + source.string() + " to " + destination.string()));
  }

  if (input.enabled == false) {
    if (auto s = state_.set_enabled("skills", level, listed_id, view_of(project), false); !s)
      return fail(std::move(s.error()));
  }
  auto found = find(listed_id, level, project);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("SKILL_INVALID", "imported skill was not found");
  return std::move(**found);
}

}  // namespace user_skills
