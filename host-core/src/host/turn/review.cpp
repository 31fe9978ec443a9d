#include "turn/review.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "tools/file_access.h"
#include "tools/workspace.h"

namespace review {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 65'536;

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Metadata following links; none when it cannot be read.
std::optional<struct stat> stat_follow(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_regular(const fs::path& p) {
  auto st = stat_follow(p);
  return st && S_ISREG(st->st_mode);
}

bool is_folder(const fs::path& p) {
  auto st = stat_follow(p);
  return st && S_ISDIR(st->st_mode);
}

// The file's bytes when it is a regular file of at most kMaxDiffBytes that reads whole; none
// otherwise (the diff is then truncated).
std::optional<std::string> read_for_diff(const fs::path& p) {
  auto st = stat_follow(p);
  if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxDiffBytes)
    return std::nullopt;
  auto bytes = platform::read_file(p);
  if (!bytes || bytes->size() > kMaxDiffBytes) return std::nullopt;
  return std::move(*bytes);
}

struct BeforeCopy {
  std::optional<std::string> hash;
  bool saved = false;
};

// Reads the target once, feeding every block both to the hash and, while the file is within
// the size limit, to the before copy, so the recorded hash is always that of the copied bytes.
// `folders` (whose entries name the snapshot folder) are owed with the copy, and cleared once
// they are.
BeforeCopy copy_and_hash(const fs::path& target, uint64_t size, const fs::path& before,
                         std::vector<fs::path>& folders) {
  BeforeCopy out;
  auto fd = platform::open_fd(target, O_RDONLY);
  if (!fd) return out;
  std::optional<platform::WritableFile> copy;
  if (size <= kMaxBeforeBytes) {
    auto opened = platform::WritableFile::open(
        before, {.create = platform::WritableFile::Create::kTruncate, .permissions = 0600});
    if (opened) copy.emplace(std::move(*opened));
  }
  text::Sha256 sha;
  std::string buf(kBlock, '\0');
  uint64_t copied = 0;
  bool copy_failed = !copy.has_value();
  while (true) {
    auto n = platform::read_some(fd->get(), buf.data(), buf.size());
    if (!n) {
      if (copy) {
        copy.reset();
        (void)platform::remove_file(before);
      }
      return out;  // neither a hash nor a copy of bytes we could not read
    }
    if (*n == 0) break;
    std::string_view block(buf.data(), *n);
    sha.update(block);
    if (!copy_failed) {
      copied += *n;
      // The file may have grown since its size was read.
      if (copied > kMaxBeforeBytes || !copy->append(block)) copy_failed = true;
    }
  }
  out.hash = sha.finish_hex();
  if (copy) {
    // The copy is on the device, with the folders that name it, before the target changes: a
    // rollback after a power loss must find the bytes its hash names. It is forced in one round
    // with the change's own new file (platform::force_before_change).
    bool saved = false;
    if (!copy_failed && copy->flush() && copy->close()) {
      std::vector<fs::path> dirs = folders;
      dirs.push_back(before.parent_path());
      saved = platform::owe_before_change(before, dirs).has_value();
      if (saved) folders.clear();
    }
    if (saved) {
      out.saved = true;
    } else {
      copy.reset();
      (void)platform::remove_file(before);
    }
  }
  return out;
}

nlohmann::json hunk_json(const DiffHunk& h) {
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& l : h.lines) lines.push_back({{"type", l.type}, {"text", l.text}});
  return {{"header", h.header}, {"lines", std::move(lines)}};
}

struct MetaRecord {
  int64_t version = 0;
  std::string session_id;
  std::string message_id;
  std::string path;
  std::string operation;
  bool before_exists = false;
  std::optional<std::string> before_hash;
  bool after_exists = false;
  std::optional<std::string> after_hash;
  bool reversible = false;
  std::string state;
  std::optional<std::string> root;
};

const json::RecordFields<MetaRecord>& json_record_fields(const MetaRecord*) {
  static const json::RecordFields<MetaRecord> fields(
      "SnapshotMeta", {json::required("version", &MetaRecord::version),
                       json::required("sessionId", &MetaRecord::session_id),
                       json::required("messageId", &MetaRecord::message_id),
                       json::required("path", &MetaRecord::path),
                       json::required("operation", &MetaRecord::operation),
                       json::required("beforeExists", &MetaRecord::before_exists),
                       json::optional("beforeHash", &MetaRecord::before_hash),
                       json::required("afterExists", &MetaRecord::after_exists),
                       json::optional("afterHash", &MetaRecord::after_hash),
                       json::required("reversible", &MetaRecord::reversible),
                       json::required("state", &MetaRecord::state),
                       json::optional("root", &MetaRecord::root)});
  return fields;
}

Status check_variant(std::string_view value, std::initializer_list<std::string_view> words,
                     std::string_view what) {
  for (auto w : words)
    if (value == w) return {};
  std::string expected;
  for (auto w : words) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", w);
  return fail_text(fmt::format("unknown variant `{}` of {}, expected one of {}", value, what,
                               expected));
}

}  // namespace

Result<fs::path> session_review_dir(const fs::path& data_root, std::string_view session_id) {
  if (!valid_id(session_id)) return fail_text("invalid session id");
  return data_root / "review-changes" / std::string(session_id);
}

Result<fs::path> snapshot_dir(const fs::path& data_root, std::string_view session_id,
                              std::string_view snapshot_id) {
  if (!valid_id(snapshot_id)) return fail_text("invalid snapshot id");
  auto dir = session_review_dir(data_root, session_id);
  if (!dir) return dir;
  return *dir / std::string(snapshot_id);
}

nlohmann::json ReviewChange::to_json() const {
  nlohmann::json hunks_json = nlohmann::json::array();
  for (const auto& h : hunks) hunks_json.push_back(hunk_json(h));
  nlohmann::json j = {{"version", 1},
                      {"snapshotId", snapshot_id},
                      {"messageId", message_id},
                      {"path", path},
                      {"operation", operation},
                      {"status", status},
                      {"state", state},
                      {"additions", additions},
                      {"deletions", deletions},
                      {"hunks", std::move(hunks_json)},
                      {"reversible", reversible}};
  if (binary) j["binary"] = true;
  if (truncated) j["truncated"] = true;
  return j;
}

nlohmann::json RollbackOutcome::to_json() const {
  return {{"status", status},
          {"snapshotId", snapshot_id},
          {"messageId", message_id},
          {"path", path}};
}

Result<std::string> hash_file(const fs::path& path) {
  auto fd = platform::open_fd(path, O_RDONLY);
  if (!fd)
    return fail(std::move(fd.error())
                    .context(fmt::format("open file for review hash: {}", path.string())));
  text::Sha256 sha;
  std::string buf(kBlock, '\0');
  while (true) {
    auto n = platform::read_some(fd->get(), buf.data(), buf.size());
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    sha.update(std::string_view(buf.data(), *n));
  }
  return sha.finish_hex();
}

std::string relative_path(const fs::path& workspace, const fs::path& target) {
  std::error_code ec;
  fs::path canonical = workspace;
  if (platform::check_path(workspace)) {
    canonical = fs::canonical(workspace, ec);
    if (ec) canonical = workspace;
  }
  auto strip = [&](const fs::path& root) -> std::optional<fs::path> {
    if (!workspace::path_is_within(root, target)) return std::nullopt;
    return target.lexically_relative(root);
  };
  std::optional<fs::path> rel = strip(canonical);
  if (!rel) rel = strip(workspace);
  std::string out = text::to_utf8_lossy(rel ? rel->string() : target.string());
  if (out == ".") out.clear();
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Result<std::optional<PendingChange>> prepare_change(const fs::path& data_root,
                                                    std::string_view session_id,
                                                    std::string_view tool_call_id,
                                                    const std::optional<fs::path>& workspace,
                                                    const std::optional<fs::path>& scratch,
                                                    std::string_view tool_name,
                                                    const nlohmann::json& args) {
  if ((tool_name != "Edit" && tool_name != "Write") || !workspace) return std::nullopt;
  if (!args.is_object()) return std::nullopt;
  auto path_arg = args.find("path");
  if (path_arg == args.end() || !path_arg->is_string()) return std::nullopt;
  auto resolved =
      workspace::resolve_tool_path(*workspace, scratch, path_arg->get<std::string>());
  if (!resolved || resolved->root != workspace::ToolPathRoot::kWorkspace) return std::nullopt;

  PendingChange change;
  change.snapshot_id = text::new_uuid_v4();
  auto dir = snapshot_dir(data_root, session_id, change.snapshot_id);
  if (!dir) return fail(std::move(dir.error()));
  // The folders made here are owed with their parents' entries before the target changes, so
  // that the snapshot's files are found after a power loss.
  std::vector<fs::path> made;
  for (fs::path p = *dir; !p.empty() && p != data_root && !is_folder(p); p = p.parent_path())
    made.push_back(p);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail_text(fmt::format("create review snapshot folder {}: {}", dir->string(),
                                       platform::os_error_text(ec.value())));
  std::vector<fs::path> folders;
  for (const fs::path& p : made) folders.push_back(p.parent_path());
  change.snapshot_dir = *dir;
  change.before_path = *dir / "before";
  change.target = resolved->path;
  change.session_id = std::string(session_id);
  change.message_id = std::string(tool_call_id);
  change.is_edit = tool_name == "Edit";
  change.root = text::to_utf8_lossy(workspace->string());

  if (auto st = stat_follow(change.target); st && S_ISREG(st->st_mode)) {
    change.before_exists = true;
    BeforeCopy copy = copy_and_hash(change.target, static_cast<uint64_t>(st->st_size),
                                    change.before_path, folders);
    change.before_hash = std::move(copy.hash);
    change.before_saved = copy.saved;
  }
  // Without a copy owed with them, the new folders are owed on their own.
  if (!folders.empty()) {
    if (auto s = platform::owe_before_change({}, folders); !s)
      return fail(std::move(s.error()).context("sync review snapshot folder " + dir->string()));
  }
  change.display_path = relative_path(*workspace, change.target);
  return change;
}

Result<ReviewChange> finalize_change(const PendingChange& change) {
  const bool after_exists = is_regular(change.target);
  std::optional<std::string> new_text;
  std::optional<std::string> after_hash;
  if (after_exists) {
    // A file small enough to diff is read once and hashed from the same bytes.
    new_text = read_for_diff(change.target);
    if (new_text) {
      after_hash = text::sha256_hex(*new_text);
    } else {
      auto h = hash_file(change.target);
      if (!h) return fail(std::move(h.error()));
      after_hash = std::move(*h);
    }
  }

  bool truncated = false;
  std::string old_bytes;
  if (change.before_exists) {
    if (!change.before_saved) {
      truncated = true;
    } else if (auto b = read_for_diff(change.before_path)) {
      old_bytes = std::move(*b);
    } else {
      truncated = true;
    }
  }
  if (after_exists && !new_text) truncated = true;
  const std::string empty;
  const std::string& new_bytes = new_text ? *new_text : empty;

  ReviewChange out;
  out.snapshot_id = change.snapshot_id;
  out.message_id = change.message_id;
  out.path = change.display_path;
  out.operation = change.is_edit ? "edit" : "write";
  if (!truncated) {
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    out.binary = has_nul(old_bytes) || has_nul(new_bytes) || !text::is_valid_utf8(old_bytes) ||
                 !text::is_valid_utf8(new_bytes);
  }
  if (!truncated && !out.binary) {
    const auto old_lines = split_lines(old_bytes);
    const auto new_lines = split_lines(new_bytes);
    std::optional<std::vector<DiffOp>> ops;
    if (old_lines.size() <= kMaxDiffLines && new_lines.size() <= kMaxDiffLines)
      ops = diff_ops(old_lines, new_lines);
    if (!ops) {
      truncated = true;
    } else {
      for (const auto& op : *ops) {
        if (op.kind == DiffOp::Kind::kInserted) ++out.additions;
        if (op.kind == DiffOp::Kind::kDeleted) ++out.deletions;
      }
      out.hunks = make_hunks(*ops);
    }
  }
  out.truncated = truncated;

  if (change.before_exists) {
    out.status = after_exists ? "modified" : "deleted";
    out.reversible = change.before_saved;
  } else {
    out.status = after_exists ? "added" : "modified";
    out.reversible = after_exists;
  }

  SnapshotMeta meta{.session_id = change.session_id,
                    .message_id = change.message_id,
                    .path = change.display_path,
                    .operation = out.operation,
                    .before_exists = change.before_exists,
                    .before_hash = change.before_hash,
                    .after_exists = after_exists,
                    .after_hash = after_hash,
                    .reversible = out.reversible,
                    .state = "active",
                    .root = change.root.empty() ? std::nullopt
                                                : std::optional<std::string>(change.root)};
  if (auto w = write_meta(change.snapshot_dir / "meta.json", meta); !w)
    return fail(std::move(w.error()));
  return out;
}

void discard_change(const PendingChange& change) {
  std::error_code ec;
  fs::remove_all(change.snapshot_dir, ec);
}

std::string meta_text(const SnapshotMeta& meta) {
  std::string out;
  json::Writer w(out, json::Writer::Style::kPretty);
  w.begin_object()
      .field("version", meta.version)
      .field("sessionId", meta.session_id)
      .field("messageId", meta.message_id)
      .field("path", meta.path)
      .field("operation", meta.operation)
      .field("beforeExists", meta.before_exists);
  if (meta.before_hash) w.field("beforeHash", *meta.before_hash);
  w.field("afterExists", meta.after_exists);
  if (meta.after_hash) w.field("afterHash", *meta.after_hash);
  w.field("reversible", meta.reversible).field("state", meta.state);
  if (meta.root) w.field("root", *meta.root);
  w.end_object();
  return out;
}

Result<SnapshotMeta> parse_meta(std::string_view text) {
  auto r = json::read_record<MetaRecord>(text);
  if (!r) return fail(std::move(r.error()));
  if (auto c = check_variant(r->operation, {"write", "edit", "delete"}, "ReviewChangeOperation");
      !c)
    return fail(std::move(c.error()));
  if (auto c = check_variant(r->state, {"active", "rolledBack"}, "ReviewChangeState"); !c)
    return fail(std::move(c.error()));
  return SnapshotMeta{.version = r->version,
                      .session_id = std::move(r->session_id),
                      .message_id = std::move(r->message_id),
                      .path = std::move(r->path),
                      .operation = std::move(r->operation),
                      .before_exists = r->before_exists,
                      .before_hash = std::move(r->before_hash),
                      .after_exists = r->after_exists,
                      .after_hash = std::move(r->after_hash),
                      .reversible = r->reversible,
                      .state = std::move(r->state),
                      .root = std::move(r->root)};
}

Status write_meta(const fs::path& meta_path, const SnapshotMeta& meta,
                  platform::Durability durability) {
  fs::path tmp = meta_path;
  tmp.replace_extension("json.tmp");
  TRY(platform::replace_file(meta_path, meta_text(meta), durability, {.temporary = tmp}));
  // Forced with its folder before the answer, together with the request's other forces: a
  // record a power loss before the answer damaged is refused as unreadable, never acted on.
  TRY(platform::owe_file_sync(meta_path));
  return platform::owe_dir_sync(meta_path.parent_path());
}

namespace {

// Puts `bytes` (the before copy) back at `target`.
Status restore_bytes(const fs::path& target, std::string_view bytes) {
  auto written = tools::file_access::write_file(target, bytes, /*make_parents=*/true);
  if (!written) {
    if (written.error().kind == tools::file_access::Failure::kMakeFolders)
      return fail_text(written.error().text);
    return fail(err(written.error().text).context("restore review rollback snapshot"));
  }
  return {};
}

// The before copy, read and checked against the hash the change recorded, so that a copy that a
// crash cut short or damaged is never written over the user's file.
Result<std::string> checked_before(const fs::path& before, const SnapshotMeta& meta,
                                   std::string_view snapshot_id) {
  auto refused = [&](std::string why) {
    return fail_text(fmt::format(
        "review snapshot {} cannot be rolled back: {}; {} was left untouched", snapshot_id,
        why, meta.path));
  };
  auto bytes = platform::read_file(before);
  if (!bytes)
    return refused("its copy of the file before the change cannot be read: " +
                   shown_text(bytes.error()));
  if (bytes->size() > kMaxBeforeBytes)
    return fail_text("review rollback snapshot exceeds the size limit");
  if (!meta.before_hash)
    return refused("no hash of the file before the change was recorded");
  if (text::sha256_hex(*bytes) != *meta.before_hash)
    return refused("its copy of the file before the change does not match the recorded hash");
  return std::move(*bytes);
}

}  // namespace

Status restore_before(const fs::path& target, const fs::path& before) {
  auto bytes = platform::read_file(before);
  if (!bytes) return fail(std::move(bytes.error()).context("read review rollback snapshot"));
  if (bytes->size() > kMaxBeforeBytes)
    return fail_text("review rollback snapshot exceeds the size limit");
  return restore_bytes(target, *bytes);
}

Result<RollbackOutcome> rollback_change(const fs::path& data_root, std::string_view session_id,
                                        std::string_view snapshot_id,
                                        const std::optional<fs::path>& workspace) {
  auto dir = snapshot_dir(data_root, session_id, snapshot_id);
  if (!dir) return fail(std::move(dir.error()));
  const fs::path meta_path = *dir / "meta.json";
  auto text = platform::read_file(meta_path);
  if (!text)
    return fail(std::move(text.error())
                    .context(fmt::format("review snapshot not found: {}", snapshot_id)));
  auto meta = parse_meta(*text);
  if (!meta)
    return fail(std::move(meta.error())
                    .context(fmt::format("review snapshot {} cannot be read", snapshot_id)));
  if (meta->session_id != session_id || text::is_blank(meta->message_id))
    return fail_text("review snapshot does not belong to this session");

  RollbackOutcome out;
  out.snapshot_id = std::string(snapshot_id);
  out.message_id = meta->message_id;
  out.path = meta->path;
  auto outcome = [&](const char* status) {
    out.status = status;
    return out;
  };
  // The change is undone where it was made: a session in a project group may have written
  // under another root of the group than its own project folder.
  std::optional<fs::path> root = meta->root ? std::optional<fs::path>(*meta->root) : workspace;
  out.root = root;
  if (meta->state == "rolledBack") return outcome("alreadyRolledBack");
  if (!meta->reversible) return outcome("unavailable");
  if (!root) return outcome("unavailable");
  auto target = workspace::resolve_in_workspace(*root, meta->path);
  if (!target) return outcome("unavailable");

  if (is_regular(*target)) {
    auto h = hash_file(*target);
    if (!h || !meta->after_hash || *h != *meta->after_hash) return outcome("conflict");
  } else if (meta->after_hash) {
    return outcome("conflict");
  }

  if (meta->before_exists) {
    ASSIGN_OR_RETURN(std::string before, checked_before(*dir / "before", *meta, snapshot_id));
    TRY(restore_bytes(*target, before));
  } else if (auto st = stat_follow(*target)) {
    if (!S_ISREG(st->st_mode)) return outcome("unavailable");
    auto removed = tools::file_access::remove(*target);
    if (!removed)
      return fail(err(removed.error().text).context("remove created file during rollback"));
  }

  // The file as restored is on the device before the record says so: a power loss in between
  // leaves a change that still reads as active (a conflict, its file being the before state),
  // never one marked rolled back whose file still holds it.
  if (auto s = platform::sync_dir(target->parent_path()); !s)
    return fail(std::move(s.error()).context("restore review rollback snapshot"));
  meta->state = "rolledBack";
  TRY(write_meta(meta_path, *meta, platform::Durability::kDurable));
  return outcome("rolledBack");
}

void sweep(const fs::path& data_root, const std::unordered_set<std::string>& known_session_ids) {
  std::error_code ec;
  fs::directory_iterator it(data_root / "review-changes", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // symlink_status: a link is not a folder of ours, and must never be followed for deletion.
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    std::string name = text::to_utf8_lossy(it->path().filename().string());
    if (known_session_ids.count(name)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

void remove_session(const fs::path& data_root, const std::string& session_id) {
  auto dir = session_review_dir(data_root, session_id);
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

}  // namespace review
