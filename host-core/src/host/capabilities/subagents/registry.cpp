#include "capabilities/subagents/registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "capabilities/directories.h"
#include "capabilities/front_matter.h"
#include "capabilities/identifiers.h"
#include "capabilities/subagents/documents.h"
#include "capabilities/subagents/internal.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/utf8.h"

namespace user_subagents {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinKind = "subagent-builtins";

struct SmallDocument {
  std::string text;
  std::string timestamp;
};

// One candidate of a scan, read through a single descriptor: its type, size and time come from
// the open descriptor rather than from further path lookups. None when it is not a regular file
// (links followed), cannot be read, or is over the size limit; `unreadable` is set when it is
// there but cannot be read (ac::unreadable_entry).
std::optional<SmallDocument> read_candidate(const fs::path& path, bool& unreadable) {
  // Without blocking: a pipe named like a document must not stall the scan.
  auto fd = platform::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (ac::unreadable_entry(fd.error())) unreadable = true;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    unreadable = true;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) return std::nullopt;
  SmallDocument doc;
  // One byte more than the file's size shows a file that grew since; only then is the whole
  // limit read.
  const size_t size = static_cast<size_t>(st.st_size);
  doc.text.resize(size + 1);
  // A regular file gives what it holds in one read; the end is then known without another.
  auto n = platform::read_some(fd->get(), doc.text.data(), doc.text.size());
  if (n && *n < size) {
    auto rest = platform::read_full(fd->get(), doc.text.data() + *n, doc.text.size() - *n);
    if (!rest) {
      unreadable = true;
      return std::nullopt;
    }
    *n += *rest;
  }
  if (!n) {
    unreadable = true;
    return std::nullopt;
  }
  if (*n == doc.text.size()) {
    const size_t have = *n;
    doc.text.resize(kMaxDocumentBytes + 1);
    auto more = platform::read_full(fd->get(), doc.text.data() + have, doc.text.size() - have);
    if (!more) {
      unreadable = true;
      return std::nullopt;
    }
    *n = have + *more;
  }
  if (*n > kMaxDocumentBytes) return std::nullopt;
  doc.text.resize(*n);
  doc.timestamp = ac::stat_time(st);
  return doc;
}

// The candidate documents in path order: entries whose extension is md in any ASCII case. The
// type check waits for the open descriptor, so each document costs one open and no extra stat.
// `listed` is false when the folder exists but cannot be read.
std::vector<fs::path> candidates(const fs::path& dir, bool& listed) {
  std::vector<fs::path> out;
  listed = true;
  auto listing = platform::list_dir(dir);
  if (!listing) {
    listed = listing.error().missing;
    return out;
  }
  std::vector<std::string> names;
  names.reserve(listing->entries.size());
  for (auto& e : listing->entries)
    if (ac::has_extension(e.name, "md")) names.push_back(std::move(e.name));
  // Within one folder, path order is the byte order of the entry names.
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(dir / n);
  return out;
}

}  // namespace

fs::path subagents_dir() {
  // The global level never fails: only a project level needs a path.
  return ac::capability_dir(kGlobal, std::nullopt, kKind).value_or(fs::path());
}

Result<std::string> read_document(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return fail(std::move(text.error()));
  if (text->size() > kMaxDocumentBytes)
    return fail("SUBAGENT_INVALID", "document exceeds 32768 bytes");
  if (!text::is_valid_utf8(*text)) return fail_text("stream did not contain valid UTF-8");
  return text;
}

UserSubagentRegistry::UserSubagentRegistry(ac::CapabilityState subagents,
                                           ac::CapabilityState builtins)
    : state_(std::move(subagents)), builtins_(std::move(builtins)) {}

Result<std::vector<SubagentDocument>> UserSubagentRegistry::list(bool with_bodies) {
  bool listed = true;
  const std::vector<fs::path> files = candidates(subagents_dir(), listed);
  std::vector<SubagentDocument> docs;
  docs.reserve(files.size());
  std::set<std::string> ids;
  // A document that is there but could not be read may be any subagent: the entries stay until
  // a scan reads every one.
  bool unreadable = false;
  for (const auto& path : files) {
    auto doc = read_candidate(path, unreadable);
    if (!doc || !text::is_valid_utf8(doc->text)) continue;
    std::string body;
    auto record = parse_record(path, doc->text, state_, std::move(doc->timestamp),
                               with_bodies ? &body : nullptr);
    if (!record) continue;
    if (!ids.insert(record->id).second) continue;  // the first in path order wins
    docs.push_back(SubagentDocument{std::move(*record), std::move(body)});
  }
  if (listed && !unreadable) {
    if (auto s = state_.prune(kKind, kGlobal, std::nullopt, ids); !s)
      return fail(std::move(s.error()));
  }
  std::stable_sort(docs.begin(), docs.end(),
                   [](const SubagentDocument& a, const SubagentDocument& b) {
                     return a.record.name < b.record.name;
                   });
  return docs;
}

Result<std::vector<UserSubagentRecord>> UserSubagentRegistry::scan() {
  auto docs = list(false);
  if (!docs) return fail(std::move(docs.error()));
  std::vector<UserSubagentRecord> records;
  records.reserve(docs->size());
  for (auto& d : *docs) records.push_back(std::move(d.record));
  return records;
}

Result<std::vector<SubagentDocument>> UserSubagentRegistry::scan_documents() {
  return list(true);
}

Result<std::optional<UserSubagentRecord>> UserSubagentRegistry::find(std::string_view id) {
  auto records = scan();
  if (!records) return fail(std::move(records.error()));
  for (auto& r : *records)
    if (r.id == id) return std::optional<UserSubagentRecord>(std::move(r));
  return std::optional<UserSubagentRecord>();
}

Result<std::optional<SubagentDocument>> UserSubagentRegistry::read(std::string_view id) {
  auto found = find(id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<SubagentDocument>();
  return document_of(std::move(**found));
}

Result<std::optional<SubagentDocument>> UserSubagentRegistry::read_listed(
    const UserSubagentRecord& record) {
  std::error_code ec;
  if (!fs::exists(record.document, ec)) return std::optional<SubagentDocument>();
  return document_of(record);
}

Result<std::optional<SubagentDocument>> UserSubagentRegistry::document_of(
    UserSubagentRecord record) {
  auto text = read_document(record.document);
  if (!text) return fail(std::move(text.error()));
  ac::FrontMatter fm = ac::parse_front_matter(*text);
  return std::optional<SubagentDocument>(SubagentDocument{std::move(record), std::move(fm.body)});
}

Result<std::vector<UserSubagentRecord>> UserSubagentRegistry::active_for(
    const std::optional<std::string>&) {
  auto records = scan();
  if (!records) return fail(std::move(records.error()));
  std::erase_if(*records, [](const UserSubagentRecord& r) { return !r.enabled; });
  return records;
}

Result<std::optional<UserSubagentRecord>> UserSubagentRegistry::set_enabled(std::string_view id,
                                                                            bool enabled) {
  auto found = find(id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<UserSubagentRecord>();
  if (auto s = state_.set_enabled(kKind, kGlobal, (*found)->id, std::nullopt, enabled); !s)
    return fail(std::move(s.error()));
  return find(id);
}

Result<std::optional<UserSubagentRecord>> UserSubagentRegistry::set_scope(
    std::string_view id, const activation::ActivationScope&) {
  return find(id);
}

Result<std::string> UserSubagentRegistry::set_builtin_enabled(std::string_view handle,
                                                              bool enabled) {
  std::string slug = ac::slugify(handle, kMaxIdChars);
  if (slug.empty()) return fail("SUBAGENT_INVALID", "a builtin handle is required");
  if (auto s = builtins_.set_enabled(kBuiltinKind, kGlobal, slug, std::nullopt, enabled); !s)
    return fail(std::move(s.error()));
  return slug;
}

std::vector<std::string> UserSubagentRegistry::disabled_builtins() const {
  return builtins_.disabled_ids(kBuiltinKind, kGlobal);
}

Result<bool> UserSubagentRegistry::remove(std::string_view id) {
  auto found = find(id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  const fs::path& document = (*found)->document;
  // A delete that failed leaves the subagent listed: saying it was removed would be wrong.
  if (auto s = platform::remove_file(document); !s)
    return fail_text("remove " + (*found)->path + ": " + s.error().message);
  TRY(platform::owe_dir_sync(document.parent_path()));
  auto after = scan();
  if (!after) return fail(std::move(after.error()));
  return true;
}

}  // namespace user_subagents
