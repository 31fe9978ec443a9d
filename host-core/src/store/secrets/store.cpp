#include "secrets/store.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/base64.h"
#include "text/random.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace secrets {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMachineKeyName = ".machine-key";

Error os_error(std::string_view what, const fs::path& path, int code) {
  return err(
      fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(code), code));
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_all(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool metadata_ok(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the secrets folder (and missing parents) and keeps it private to the owner.
Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(os_error("create folder", folder.parent_path(), ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error("create folder", folder, errno));
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return fail(os_error("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error("create folder", folder, ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(os_error("chmod", folder, errno));
  }
  return {};
}

Result<MachineKey> create_machine_key(const fs::path& path) {
  MachineKey key{};
  if (auto r = text::secure_random_bytes(key); !r) return fail(std::move(r.error()));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    wipe(key.data(), key.size());
    return fail(os_error("create", path, errno));
  }
  Status st = write_all(
      fd.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), path);
  if (st && ::fsync(fd.get()) != 0) st = fail(os_error("fsync", path, errno));
  if (st && fd.close() != 0) st = fail(os_error("close", path, errno));
  if (!st) {
    wipe(key.data(), key.size());
    return fail(std::move(st.error()));
  }
  return key;
}

Result<MachineKey> read_machine_key(const fs::path& path) {
  auto data = read_all(path);
  if (!data) return fail(std::move(data.error()));
  if (data->size() != kKeyBytes) {
    wipe(data->data(), data->size());
    return fail_text("invalid machine key length");
  }
  MachineKey key{};
  std::memcpy(key.data(), data->data(), kKeyBytes);
  wipe(data->data(), data->size());
  return key;
}

// Writes `content` to a fresh sibling of `target` (mode 0600), forces it to disk and renames it
// over `target`. The temporary file is removed on failure.
Status replace_file(const fs::path& target, std::string_view content) {
  uint8_t salt[8];
  if (auto r = text::secure_random_bytes(salt); !r) return fail(std::move(r.error()));
  const fs::path temp = target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(),
                                                           text::hex_lower(salt));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(os_error("create", temp, errno));
  Status st = write_all(fd.get(), content, temp);
  if (st && ::fsync(fd.get()) != 0) st = fail(os_error("fsync", temp, errno));
  if (st && fd.close() != 0) st = fail(os_error("close", temp, errno));
  if (st && ::rename(temp.c_str(), target.c_str()) != 0) {
    st = fail(os_error("rename into place", target, errno));
  }
  if (!st) ::unlink(temp.c_str());
  return st;
}

}  // namespace

SecretStore::SecretStore(fs::path folder, const MachineKey& key)
    : folder_(std::move(folder)), key_(key) {}

SecretStore::SecretStore(SecretStore&& o) noexcept : folder_(std::move(o.folder_)), key_(o.key_) {
  wipe(o.key_.data(), o.key_.size());
}

SecretStore& SecretStore::operator=(SecretStore&& o) noexcept {
  if (this != &o) {
    folder_ = std::move(o.folder_);
    key_ = o.key_;
    wipe(o.key_.data(), o.key_.size());
  }
  return *this;
}

SecretStore::~SecretStore() { wipe(key_.data(), key_.size()); }

Result<SecretStore> SecretStore::open(const fs::path& data_root) {
  fs::path folder = data_root / "secrets";
  if (auto st = make_private_folder(folder); !st) return fail(std::move(st.error()));
  const fs::path key_path = folder / kMachineKeyName;
  struct stat st;
  Result<MachineKey> key = ::stat(key_path.c_str(), &st) != 0 ? create_machine_key(key_path)
                                                              : read_machine_key(key_path);
  if (!key) return fail(std::move(key.error()));
  SecretStore store(std::move(folder), *key);
  wipe(key->data(), key->size());
  return store;
}

fs::path SecretStore::path_for(std::string_view ref) const {
  return folder_ / (text::sha256_hex(ref) + ".bin");
}

AesGcm SecretStore::cipher() const { return AesGcm(key_); }

Result<std::optional<std::string>> SecretStore::get(std::string_view ref) const {
  const fs::path path = path_for(ref);
  if (!metadata_ok(path)) return std::optional<std::string>();
  auto content = read_all(path);
  if (!content) return fail(std::move(content.error()));
  if (auto ok = text::check_utf8(*content); !ok) return fail(std::move(ok.error()));
  auto blob = text::base64_decode(text::trim(*content));
  if (!blob) return fail(std::move(blob.error()).context("decode secret blob"));
  if (blob->size() < kNonceBytes + 1) return fail_text("secret blob too short");
  const std::string_view all(*blob);
  auto plain = cipher().open(all.substr(0, kNonceBytes), all.substr(kNonceBytes));
  if (!plain) return fail_text("decrypt failed: " + plain.error().message);
  if (auto ok = text::check_utf8(*plain); !ok) {
    wipe(plain->data(), plain->size());
    return fail(std::move(ok.error()));
  }
  return std::optional<std::string>(std::move(*plain));
}

bool SecretStore::has(std::string_view ref) const { return metadata_ok(path_for(ref)); }

Result<std::string> SecretStore::set(std::string_view ref, std::string_view value) {
  std::string nonce(kNonceBytes, '\0');
  if (auto r = text::secure_random_bytes(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()));
      !r) {
    return fail(std::move(r.error()));
  }
  auto sealed = cipher().seal(nonce, value);
  if (!sealed) return fail_text("encrypt failed: " + sealed.error().message);
  if (auto st = replace_file(path_for(ref), text::base64_encode(nonce + *sealed)); !st) {
    return fail(std::move(st.error()));
  }
  return std::string(kBackendName);
}

Status SecretStore::remove(std::string_view ref) {
  const fs::path path = path_for(ref);
  if (!metadata_ok(path)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", path, errno));
  return {};
}

}  // namespace secrets
