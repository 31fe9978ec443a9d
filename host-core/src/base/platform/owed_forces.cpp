#include "platform/owed_forces.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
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
  // Owed before the request changes a file (owe_before_change).
  std::vector<fs::path> first_files;
  std::vector<fs::path> first_folders;
};

void add_once(std::vector<fs::path>& list, const fs::path& item) {
  for (const auto& known : list)
    if (known == item) return;
  list.push_back(item);
}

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

// For what was owed before a change that never came: the work it served may have been given up
// and its files removed (a review's copy after a failed tool call), and a file that is gone has
// nothing left to force.
bool gone(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status sync_whole_file_if_present(const fs::path& path) {
  if (gone(path)) return {};
  return sync_whole_file(path);
}

Status sync_folder_if_present(const fs::path& dir) {
  if (gone(dir)) return {};
  return sync_folder(dir);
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
  // A folder removed before the end (a staging folder) took its entries with it; its own removal
  // is owed at its parent by the code that removed it.
  for (const auto& dir : owed.folders)
    forces.push_back([&dir] { return sync_folder_if_present(dir); });
  for (const auto& file : owed.first_files)
    forces.push_back([&file] { return sync_whole_file_if_present(file); });
  for (const auto& dir : owed.first_folders)
    forces.push_back([&dir] { return sync_folder_if_present(dir); });
  return force_together(std::move(forces));
}

bool ForceScope::owes(OwedForces which) const {
  if (!outer_ || ended_ || !t_owed) return false;
  const OwedList& owed = *t_owed;
  return (which == OwedForces::kAll && !owed.objects.empty()) || !owed.files.empty() ||
         !owed.folders.empty() || !owed.first_files.empty() || !owed.first_folders.empty();
}

struct HandedForces::List {
  OwedList owed;
};

HandedForces::HandedForces() = default;

HandedForces::HandedForces(std::unique_ptr<List> list) : list_(std::move(list)) {}

HandedForces::HandedForces(HandedForces&& other) noexcept : list_(std::move(other.list_)) {}

HandedForces& HandedForces::operator=(HandedForces&& other) noexcept {
  if (this != &other) {
    HandedForces dropped(std::move(*this));
    list_ = std::move(other.list_);
  }
  return *this;
}

HandedForces::~HandedForces() {
  if (!list_) return;
  // Forced here, whatever scope the dropping thread may have: nobody answers for this list.
  std::optional<OwedList> outer;
  if (t_owed) outer.swap(t_owed);
  if (auto s = claim(); !s)
    spdlog::warn("forces of work whose requester stopped waiting failed error={}",
                 shown_text(s.error()));
  if (outer) t_owed.swap(outer);
}

Status HandedForces::claim() {
  if (!list_) return {};
  OwedList owed = std::move(list_->owed);
  list_.reset();
  std::vector<std::function<Status()>> now;
  for (auto& file : owed.files) {
    if (t_owed) {
      TRY(owe_file_sync(file));
    } else {
      now.push_back([file] { return sync_whole_file(file); });
    }
  }
  for (auto& dir : owed.folders) {
    if (t_owed) {
      TRY(owe_dir_sync(dir));
    } else {
      now.push_back([dir] { return sync_folder_if_present(dir); });
    }
  }
  for (auto& object : owed.objects) owe_force(std::move(object));
  // What had to precede a change that never came is still owed: before the claimer's next
  // change, or at its end.
  for (auto& file : owed.first_files) {
    if (t_owed) {
      add_once(t_owed->first_files, file);
    } else {
      now.push_back([file] { return sync_whole_file_if_present(file); });
    }
  }
  for (auto& dir : owed.first_folders) {
    if (t_owed) {
      add_once(t_owed->first_folders, dir);
    } else {
      now.push_back([dir] { return sync_folder_if_present(dir); });
    }
  }
  return force_together(std::move(now));
}

Status owe_before_change(const fs::path& file, const std::vector<fs::path>& folders) {
  if (!t_owed) {
    std::vector<std::function<Status()>> now;
    if (!file.empty()) now.push_back([&file] { return sync_whole_file(file); });
    for (const auto& dir : folders) now.push_back([&dir] { return sync_folder(dir); });
    return force_together(std::move(now));
  }
  if (!file.empty()) add_once(t_owed->first_files, file);
  for (const auto& dir : folders) add_once(t_owed->first_folders, dir.empty() ? fs::path(".") : dir);
  return {};
}

Status force_before_change(const std::function<Status()>& own) {
  std::vector<std::function<Status()>> forces;
  std::vector<fs::path> files, folders;
  if (t_owed) {
    files = std::move(t_owed->first_files);
    folders = std::move(t_owed->first_folders);
    t_owed->first_files.clear();
    t_owed->first_folders.clear();
  }
  for (const auto& file : files) forces.push_back([&file] { return sync_whole_file(file); });
  for (const auto& dir : folders) forces.push_back([&dir] { return sync_folder(dir); });
  if (own) forces.push_back(own);
  return force_together(std::move(forces));
}

HandedForces take_before_change() {
  if (!t_owed || (t_owed->first_files.empty() && t_owed->first_folders.empty()))
    return HandedForces();
  auto list = std::make_unique<HandedForces::List>();
  list->owed.first_files = std::move(t_owed->first_files);
  list->owed.first_folders = std::move(t_owed->first_folders);
  t_owed->first_files.clear();
  t_owed->first_folders.clear();
  return HandedForces(std::move(list));
}

void HandedForces::adopt_before_change() {
  if (!list_) return;
  if (!t_owed) return;  // dropped unclaimed below: forced now
  for (const auto& file : list_->owed.first_files) add_once(t_owed->first_files, file);
  for (const auto& dir : list_->owed.first_folders) add_once(t_owed->first_folders, dir);
  list_->owed.first_files.clear();
  list_->owed.first_folders.clear();
}

HandedForces ForceScope::hand_over() {
  if (!outer_ || ended_) return HandedForces();
  ended_ = true;
  if (!t_owed) return HandedForces();
  auto list = std::make_unique<HandedForces::List>();
  list->owed = std::move(*t_owed);
  t_owed.reset();
  return HandedForces(std::move(list));
}

namespace {

// The threads that run forces beside the caller's. Each force costs a round trip to the device,
// and a round's forces wait for the slowest of them: a thread made for each (clone, a stack
// mapped) would add its start-up, which a loaded machine makes long now and then, to every
// round. So the threads stay, each waiting for the next force, and a new one is made only when
// none is idle. Never destroyed: a thread may still be waiting for the device at exit.
class Forcers {
 public:
  static Forcers& get() {
    static Forcers* forcers = new Forcers();
    return *forcers;
  }

  // Runs `job` on an idle thread (made when none is); false when no thread can be made.
  bool run(std::function<void()> job) {
    {
      std::lock_guard held(mu_);
      if (idle_ > queued_.size()) {
        queued_.push_back(std::move(job));
        cv_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  void serve(std::function<void()> job) {
    ::pthread_setname_np(::pthread_self(), "velt-force");
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock held(mu_);
      ++idle_;
      cv_.wait(held, [this] { return !queued_.empty(); });
      --idle_;
      job = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queued_;
  size_t idle_ = 0;
};

}  // namespace

Status force_together(std::vector<std::function<Status()>> forces) {
  if (forces.empty()) return {};
  std::vector<Status> outcomes(forces.size());
  std::latch others(static_cast<std::ptrdiff_t>(forces.size() - 1));
  for (size_t i = 0; i + 1 < forces.size(); ++i) {
    const bool started = Forcers::get().run([&forces, &outcomes, &others, i] {
      outcomes[i] = forces[i]();
      others.count_down();
    });
    if (!started) {  // no thread to be had: in turn, then
      outcomes[i] = forces[i]();
      others.count_down();
    }
  }
  outcomes.back() = forces.back()();
  others.wait();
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

void owed_force_done(const Forcible* what) {
  if (!t_owed) return;
  std::erase_if(t_owed->objects, [what](const auto& known) { return known.get() == what; });
}

}  // namespace platform
