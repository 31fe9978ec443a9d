#include "platform/owed_forces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/file.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

struct OwedList {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::vector<std::shared_ptr<Forcible>> objects;
};

thread_local std::optional<OwedList> t_owed;

Status sync_whole_file(const fs::path& path) {
  auto failed = [&](Error e) { return fail(std::move(e).context("sync " + path.string())); };
  if (int e = injected_fault(FileOp::kSync, path)) return failed(os_error(e));
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return failed(std::move(fd.error()));
  while (::fsync(fd->get()) != 0) {
    if (errno != EINTR) return failed(os_error(errno));
  }
  return {};
}

Status sync_folder(const fs::path& dir) {
  if (auto s = sync_dir(dir); !s)
    return fail(std::move(s.error()).context("sync folder " + dir.string()));
  return {};
}

}  // namespace

ForceScope::ForceScope() {
  if (t_owed) return;
  t_owed.emplace();
  outer_ = true;
}

ForceScope::~ForceScope() {
  if (outer_ && !ended_) t_owed.reset();
}

Status ForceScope::end(OwedForces which) {
  if (!outer_ || ended_) return {};
  ended_ = true;
  if (!t_owed) return {};
  OwedList owed = std::move(*t_owed);
  t_owed.reset();
  std::vector<std::function<Status()>> forces;
  if (which == OwedForces::kAll)
    for (const auto& object : owed.objects) forces.push_back([&object] { return object->force(); });
  for (const auto& file : owed.files) forces.push_back([&file] { return sync_whole_file(file); });
  for (const auto& dir : owed.folders) forces.push_back([&dir] { return sync_folder(dir); });
  return force_together(std::move(forces));
}

Status force_together(std::vector<std::function<Status()>> forces) {
  if (forces.empty()) return {};
  std::vector<Status> outcomes(forces.size());
  std::vector<std::thread> threads;
  threads.reserve(forces.size() - 1);
  for (size_t i = 0; i + 1 < forces.size(); ++i) {
    try {
      threads.emplace_back([&forces, &outcomes, i] { outcomes[i] = forces[i](); });
    } catch (const std::system_error&) {
      outcomes[i] = forces[i]();  // no thread to be had: in turn, then
    }
  }
  outcomes.back() = forces.back()();
  for (auto& t : threads) t.join();
  for (auto& o : outcomes)
    if (!o) return o;
  return {};
}

bool in_force_scope() { return t_owed.has_value(); }

Status owe_dir_sync(const fs::path& dir) {
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  if (!t_owed) return sync_folder(folder);
  for (const auto& known : t_owed->folders)
    if (known == folder) return {};
  t_owed->folders.push_back(folder);
  return {};
}

Status owe_file_sync(const fs::path& path) {
  if (!t_owed) return sync_whole_file(path);
  for (const auto& known : t_owed->files)
    if (known == path) return {};
  t_owed->files.push_back(path);
  return {};
}

void owe_force(std::shared_ptr<Forcible> what) {
  if (!t_owed || !what) return;
  for (const auto& known : t_owed->objects)
    if (known == what) return;
  t_owed->objects.push_back(std::move(what));
}

}  // namespace platform
