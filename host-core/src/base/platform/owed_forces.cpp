#include "platform/owed_forces.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

struct OwedList {
  std::vector<fs::path> folders;
  std::vector<std::shared_ptr<Forcible>> objects;
};

thread_local std::optional<OwedList> t_owed;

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
  Status first;
  auto keep = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  if (which == OwedForces::kAll)
    for (const auto& object : owed.objects) keep(object->force());
  for (const auto& dir : owed.folders) keep(sync_folder(dir));
  return first;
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

void owe_force(std::shared_ptr<Forcible> what) {
  if (!t_owed || !what) return;
  for (const auto& known : t_owed->objects)
    if (known == what) return;
  t_owed->objects.push_back(std::move(what));
}

}  // namespace platform
