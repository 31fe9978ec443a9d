// What a power loss could leave of the folders a host writes, without cutting the power.
//
// While a PowerLoss lives it records, for the folders it watches, what is on the device: every
// file the file layer forces (platform::FileOp::kSync, also the database log's force) and every
// force SQLite makes of its own files (a checkpoint forces the log, then the database file) keep
// the content the file holds at that moment, by inode; every folder the file layer forces
// (FileOp::kSyncFolder) keeps the names it holds at that moment, each naming an inode. Everything
// else, a write, a new name, a rename or an unlink, is only in the page cache. What the watched
// folders held when the PowerLoss was made counts as on the device.
//
// snapshot() takes the state of the moment (what is on the device, and what is only cached);
// materialize() builds from it, in a fresh folder per watched folder, what a power loss at that
// moment could leave, as a Mix chooses among the states POSIX allows: each folder entry as last
// forced or as it is now (a rename within a folder is one choice: the file is under its old name
// or its new one, never both nor neither), each file's content as last forced or as it is now, or
// for a file that only grew since, anything between (an append cut anywhere, as a device that
// wrote part of the cached pages leaves it). The database's shared-memory file is never kept; a
// power loss takes it whatever was forced.
//
// A watched inode is kept open by the recorder, so the file system never gives its number to a
// new file while the records name it (the content of a file unlinked since stays readable).
//
// Steps on paths outside the watched folders are not recorded (a host started on a materialized
// folder runs beside the watched one). Thread safety: the file layer asks from any thread; every
// member takes the recorder's mutex. One PowerLoss at a time in a process; create and destroy it
// while no other thread writes files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/wal_batching.h"
#include "platform/file.h"

namespace test_files {

namespace power_loss_detail {

// Reads the whole file open at `fd` from its start, without moving its offset.
inline std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

struct Entry {
  ino_t ino = 0;
  bool dir = false;
  bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

// The regular files and folders of `dir` (nothing else: the host keeps no links or devices there).
inline Listing list(const std::filesystem::path& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) out[name] = {st.st_ino, false};
    if (S_ISDIR(st.st_mode)) out[name] = {st.st_ino, true};
  }
  ::closedir(d);
  return out;
}

}  // namespace power_loss_detail

class PowerLoss : public platform::FileFaults {
 public:
  using Entry = power_loss_detail::Entry;
  using Listing = power_loss_detail::Listing;

  // One moment: for each inode the recorder met, what is on the device and what is cached.
  struct Snapshot {
    struct Folder {
      Listing forced;  // names as last forced (or as at the start)
      Listing now;     // names as they are
    };
    struct File {
      std::shared_ptr<const std::string> forced;  // none: never forced, nothing on the device
      std::shared_ptr<const std::string> now;
      bool pages = false;  // a database file: written by pages anywhere, never cut
    };
    std::vector<ino_t> roots;  // the watched folders' inodes, in the order given
    std::map<ino_t, Folder> folders;
    std::map<ino_t, File> files;
  };

  // How a power loss chooses among what POSIX allows (see the top of the file).
  struct Mix {
    enum class Side { kForced, kNow, kRandom };
    std::string name;
    Side names = Side::kForced;
    Side data = Side::kForced;
    unsigned seed = 0;
  };
  // The mixes every crash point is tried with: nothing unforced reached the device; every
  // name reached it and no unforced data (the file renamed into place is empty); every write
  // reached it and no unforced name; and random mixes of both, appends cut anywhere.
  static std::vector<Mix> mixes(int random, unsigned seed) {
    std::vector<Mix> out = {
        {"forced only", Mix::Side::kForced, Mix::Side::kForced, 0},
        {"names reached, data not", Mix::Side::kNow, Mix::Side::kForced, 0},
        {"data reached, names not", Mix::Side::kForced, Mix::Side::kNow, 0},
    };
    for (int i = 0; i < random; ++i)
      out.push_back({"mix " + std::to_string(seed + i), Mix::Side::kRandom, Mix::Side::kRandom,
                     seed + static_cast<unsigned>(i)});
    return out;
  }

  explicit PowerLoss(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {
    install_vfs();
    std::lock_guard lock(mu_);
    for (const auto& r : roots_) take_as_forced(r);
    current() = this;
    scope_.emplace(*this);
  }
  ~PowerLoss() override {
    scope_.reset();
    current() = nullptr;
    uninstall_vfs();
  }
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // Called before each force (the moment a power loss takes what the force was to keep); runs
  // on the forcing thread, under no lock of the recorder.
  std::function<void(platform::FileOp, const std::filesystem::path&)> before_force;

  // While set, steps under `folder` are not recorded (a folder a test puts in a watched one's
  // place for the while).
  void ignore_under(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mu_);
    ignored_ = std::move(folder);
  }

  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    if (op != platform::FileOp::kSync && op != platform::FileOp::kSyncFolder) return 0;
    if (!watched(path)) return 0;
    {
      std::lock_guard lock(mu_);
      if (ignored_ && under(path, *ignored_)) return 0;
    }
    std::function<void(platform::FileOp, const std::filesystem::path&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_force;
    }
    if (hook) hook(op, path);
    std::lock_guard lock(mu_);
    if (op == platform::FileOp::kSync) {
      record_file(path);
    } else {
      record_folder(path);
    }
    return 0;
  }

  Snapshot snapshot() {
    std::lock_guard lock(mu_);
    Snapshot s;
    for (const auto& r : roots_) {
      struct stat st {};
      ::stat(r.c_str(), &st);
      s.roots.push_back(st.st_ino);
      take_folder(s, r, st.st_ino);
    }
    // Folders and files named only by what was forced (removed since): their cached state is
    // what their kept descriptor still reaches.
    for (bool grew = true; grew;) {
      grew = false;
      std::vector<std::pair<ino_t, Entry>> missing;
      for (const auto& [ino, folder] : s.folders)
        for (const auto& [name, e] : folder.forced)
          if (e.dir ? !s.folders.contains(e.ino) : !s.files.contains(e.ino))
            missing.push_back({ino, e});
      for (const auto& [parent, e] : missing) {
        grew = true;
        if (e.dir) {
          s.folders[e.ino].forced = forced_listing(e.ino);
        } else {
          take_file(s, e.ino, std::nullopt);
        }
      }
    }
    return s;
  }

  // Builds what `mix` leaves of `snap` in `roots` (one fresh folder for each watched one).
  static void materialize(const Snapshot& snap, const Mix& mix,
                          const std::vector<std::filesystem::path>& roots) {
    std::mt19937 rng(mix.seed);
    for (size_t i = 0; i < snap.roots.size() && i < roots.size(); ++i) {
      std::filesystem::create_directories(roots[i]);
      build(snap, mix, rng, snap.roots[i], roots[i]);
    }
  }

 private:
  struct Pin {
    int fd = -1;
    bool dir = false;
  };

  static std::atomic<PowerLoss*>& current() {
    static std::atomic<PowerLoss*> p{nullptr};
    return p;
  }

  static bool under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  }
  bool watched(const std::filesystem::path& path) const {
    for (const auto& r : roots_)
      if (under(path, r)) return true;
    return false;
  }

  // Keeps the inode at `path` open (once); its inode number, or 0 when it is gone.
  ino_t pin(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
    if (pins_.contains(st.st_ino)) return st.st_ino;
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    if (fd < 0) return 0;
    pins_[st.st_ino] = {fd, S_ISDIR(st.st_mode)};
    return st.st_ino;
  }

  // Everything under `dir` as on the device (the state at the start).
  void take_as_forced(const std::filesystem::path& dir) {
    const ino_t ino = pin(dir);
    if (ino == 0) return;
    Listing l = power_loss_detail::list(dir);
    forced_names_[ino] = l;
    for (const auto& [name, e] : l) {
      if (e.dir) {
        take_as_forced(dir / name);
      } else if (pin(dir / name) != 0) {
        forced_data_[e.ino] =
            std::make_shared<const std::string>(power_loss_detail::read_fd(pins_[e.ino].fd));
      }
    }
  }

  void record_file(const std::filesystem::path& path) {
    const ino_t ino = pin(path);
    if (ino == 0 || pins_[ino].dir) return;
    forced_data_[ino] =
        std::make_shared<const std::string>(power_loss_detail::read_fd(pins_[ino].fd));
  }

  void record_folder(const std::filesystem::path& dir) {
    const ino_t ino = pin(dir);
    if (ino == 0) return;
    Listing l = power_loss_detail::list(dir);
    for (const auto& [name, e] : l) pin(dir / name);
    forced_names_[ino] = std::move(l);
  }

  Listing forced_listing(ino_t folder) const {
    auto it = forced_names_.find(folder);
    return it == forced_names_.end() ? Listing{} : it->second;
  }

  // The folder at `path` and everything under it now.
  void take_folder(Snapshot& s, const std::filesystem::path& path, ino_t ino) {
    auto& f = s.folders[ino];
    f.forced = forced_listing(ino);
    f.now = power_loss_detail::list(path);
    for (const auto& [name, e] : f.now) {
      if (e.dir) {
        take_folder(s, path / name, e.ino);
      } else {
        take_file(s, e.ino, path / name);
      }
    }
  }

  void take_file(Snapshot& s, ino_t ino, std::optional<std::filesystem::path> path) {
    Snapshot::File f;
    if (auto it = forced_data_.find(ino); it != forced_data_.end()) f.forced = it->second;
    if (auto it = pins_.find(ino); it != pins_.end()) {
      f.now = std::make_shared<const std::string>(power_loss_detail::read_fd(it->second.fd));
    } else if (path) {
      f.now = std::make_shared<const std::string>(test_files::read(*path));
    } else {
      f.now = std::make_shared<const std::string>();
    }
    if (path) {
      const std::string name = path->filename().string();
      f.pages = name.ends_with(".sqlite") || name.ends_with(".sqlite-wal");
    }
    s.files[ino] = std::move(f);
  }

  static bool pick(std::mt19937& rng, Mix::Side side) {
    if (side == Mix::Side::kRandom) return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    return side == Mix::Side::kNow;
  }

  // The entries a folder has after the power loss.
  static Listing choose_names(const Snapshot::Folder& f, const Mix& mix, std::mt19937& rng) {
    std::set<std::string> names;
    for (const auto& [n, e] : f.forced) names.insert(n);
    for (const auto& [n, e] : f.now) names.insert(n);
    std::map<std::string, bool> now_side;
    for (const auto& n : names) {
      auto a = f.forced.find(n);
      auto b = f.now.find(n);
      const bool same = a != f.forced.end() && b != f.now.end() && a->second == b->second;
      now_side[n] = same || pick(rng, mix.names);
    }
    // A file moved within the folder is under one of its names, its old or its new one.
    std::map<ino_t, std::pair<std::set<std::string>, std::set<std::string>>> names_of;
    for (const auto& [n, e] : f.forced) names_of[e.ino].first.insert(n);
    for (const auto& [n, e] : f.now) names_of[e.ino].second.insert(n);
    for (const auto& [ino, both] : names_of) {
      const auto& [was, is] = both;
      if (was.empty() || is.empty() || was == is) continue;
      const bool side = now_side[*is.begin()];
      for (const auto& n : was)
        if (!is.contains(n)) now_side[n] = side;
      for (const auto& n : is)
        if (!was.contains(n)) now_side[n] = side;
    }
    Listing out;
    for (const auto& n : names) {
      const Listing& from = now_side[n] ? f.now : f.forced;
      if (auto it = from.find(n); it != from.end()) out[n] = it->second;
    }
    return out;
  }

  static std::string choose_data(const Snapshot::File& f, const Mix& mix, std::mt19937& rng) {
    const std::string forced = f.forced ? *f.forced : std::string();
    const std::string& now = *f.now;
    if (forced == now) return now;
    if (mix.data != Mix::Side::kRandom) return mix.data == Mix::Side::kNow ? now : forced;
    const int way = std::uniform_int_distribution<int>(0, 2)(rng);
    if (way == 0) return forced;
    if (way == 1 || f.pages || !now.starts_with(forced)) return now;
    const size_t cut = std::uniform_int_distribution<size_t>(forced.size(), now.size() - 1)(rng);
    return now.substr(0, cut);
  }

  static void build(const Snapshot& snap, const Mix& mix, std::mt19937& rng, ino_t folder,
                    const std::filesystem::path& to) {
    auto it = snap.folders.find(folder);
    if (it == snap.folders.end()) return;
    for (const auto& [name, e] : choose_names(it->second, mix, rng)) {
      if (name.ends_with("-shm")) continue;
      if (e.dir) {
        std::filesystem::create_directories(to / name);
        build(snap, mix, rng, e.ino, to / name);
      } else if (auto f = snap.files.find(e.ino); f != snap.files.end()) {
        test_files::write(to / name, choose_data(f->second, mix, rng));
      }
    }
  }

  // ---- SQLite's own forces: a VFS under the name the host opens its database with, over the
  // one registered there, that reports every xSync of a watched file before it is done.

  struct ShimFile {
    sqlite3_file base;
    std::string* path;
    sqlite3_file* inner;
  };
  static constexpr size_t kInnerOffset = (sizeof(ShimFile) + 15) & ~size_t{15};

  static sqlite3_vfs*& inner_vfs() {
    static sqlite3_vfs* v = nullptr;
    return v;
  }
  static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->inner; }

  static int s_close(sqlite3_file* f) {
    ShimFile* s = reinterpret_cast<ShimFile*>(f);
    const int rc = s->inner->pMethods ? s->inner->pMethods->xClose(s->inner) : SQLITE_OK;
    delete s->path;
    s->path = nullptr;
    return rc;
  }
  static int s_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return in(f)->pMethods->xRead(in(f), b, n, o);
  }
  static int s_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return in(f)->pMethods->xWrite(in(f), b, n, o);
  }
  static int s_truncate(sqlite3_file* f, sqlite3_int64 n) {
    return in(f)->pMethods->xTruncate(in(f), n);
  }
  static int s_sync(sqlite3_file* f, int flags) {
    ShimFile* s = reinterpret_cast<ShimFile*>(f);
    PowerLoss* recorder = current().load();
    if (s->path != nullptr && recorder != nullptr)
      (void)recorder->inject(platform::FileOp::kSync, *s->path);
    return in(f)->pMethods->xSync(in(f), flags);
  }
  static int s_size(sqlite3_file* f, sqlite3_int64* n) {
    return in(f)->pMethods->xFileSize(in(f), n);
  }
  static int s_lock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
  static int s_unlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
  static int s_check(sqlite3_file* f, int* r) {
    return in(f)->pMethods->xCheckReservedLock(in(f), r);
  }
  static int s_control(sqlite3_file* f, int op, void* arg) {
    return in(f)->pMethods->xFileControl(in(f), op, arg);
  }
  static int s_sector(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
  static int s_device(sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); }
  static int s_shm_map(sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
    return in(f)->pMethods->xShmMap(in(f), pg, sz, ext, p);
  }
  static int s_shm_lock(sqlite3_file* f, int o, int n, int fl) {
    return in(f)->pMethods->xShmLock(in(f), o, n, fl);
  }
  static void s_shm_barrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
  static int s_shm_unmap(sqlite3_file* f, int del) {
    return in(f)->pMethods->xShmUnmap(in(f), del);
  }
  static int s_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return in(f)->pMethods->xFetch(in(f), o, n, p);
  }
  static int s_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
    return in(f)->pMethods->xUnfetch(in(f), o, p);
  }

  static const sqlite3_io_methods* shim_methods(int version) {
    static const sqlite3_io_methods kMethods[3] = {
        {1, s_close, s_read, s_write, s_truncate, s_sync, s_size, s_lock, s_unlock, s_check,
         s_control, s_sector, s_device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {2, s_close, s_read, s_write, s_truncate, s_sync, s_size, s_lock, s_unlock, s_check,
         s_control, s_sector, s_device, s_shm_map, s_shm_lock, s_shm_barrier, s_shm_unmap, nullptr,
         nullptr},
        {3, s_close, s_read, s_write, s_truncate, s_sync, s_size, s_lock, s_unlock, s_check,
         s_control, s_sector, s_device, s_shm_map, s_shm_lock, s_shm_barrier, s_shm_unmap, s_fetch,
         s_unfetch},
    };
    return &kMethods[std::clamp(version, 1, 3) - 1];
  }

  static int s_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags,
                    int* out_flags) {
    ShimFile* s = reinterpret_cast<ShimFile*>(f);
    s->base.pMethods = nullptr;
    s->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kInnerOffset);
    s->inner->pMethods = nullptr;
    s->path = nullptr;
    sqlite3_vfs* v = inner_vfs();
    const int rc = v->xOpen(v, name, s->inner, flags, out_flags);
    if (rc != SQLITE_OK || s->inner->pMethods == nullptr)
      return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    if (name != nullptr) s->path = new (std::nothrow) std::string(name);
    s->base.pMethods = shim_methods(s->inner->pMethods->iVersion);
    return SQLITE_OK;
  }

  static std::mutex& vfs_mu() {
    static std::mutex mu;
    return mu;
  }
  static sqlite3_vfs& shim_vfs() {
    static sqlite3_vfs shim{};
    return shim;
  }
  static bool& vfs_installed() {
    static bool installed = false;
    return installed;
  }

 public:
  // Puts the shim under the name the host opens its database with, over the VFS registered
  // there. Call it before the host opens the database whose forces are to be seen; the
  // destructor puts the host's VFS back (connections opened meanwhile keep the shim, which
  // reports nothing once no PowerLoss lives).
  static void install_vfs() {
    std::lock_guard lock(vfs_mu());
    if (vfs_installed()) return;
    (void)db::wal_batching_uri("/nonexistent");  // registers the host's VFS
    sqlite3_vfs* host = sqlite3_vfs_find("velt-wal");
    if (host == nullptr) return;
    sqlite3_vfs& shim = shim_vfs();
    shim = *host;
    shim.pNext = nullptr;
    shim.szOsFile = static_cast<int>(kInnerOffset) + host->szOsFile;
    shim.xOpen = s_open;
    inner_vfs() = host;
    // The other calls of the host's VFS take no state from the vfs object they are given.
    sqlite3_vfs_unregister(host);
    sqlite3_vfs_register(&shim, 0);
    vfs_installed() = true;
  }
  static void uninstall_vfs() {
    std::lock_guard lock(vfs_mu());
    if (!vfs_installed()) return;
    sqlite3_vfs_unregister(&shim_vfs());
    sqlite3_vfs_register(inner_vfs(), 0);
    vfs_installed() = false;
  }

 private:
  const std::vector<std::filesystem::path> roots_;
  std::mutex mu_;
  std::map<ino_t, Pin> pins_;
  std::map<ino_t, Listing> forced_names_;
  std::map<ino_t, std::shared_ptr<const std::string>> forced_data_;
  std::optional<std::filesystem::path> ignored_;
  std::optional<platform::ScopedFileFaults> scope_;

 public:
  // Closing the kept descriptors.
  struct PinsCloser {
    std::map<ino_t, Pin>* pins;
    ~PinsCloser() {
      for (auto& [ino, p] : *pins) ::close(p.fd);
    }
  };

 private:
  PinsCloser closer_{&pins_};
};

}  // namespace test_files
