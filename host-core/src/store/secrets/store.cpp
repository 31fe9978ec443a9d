#include "secrets/store.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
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
  return platform::os_error(fmt::format("{} {}", what, path.string()), code);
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

// Makes the key and writes it whole or not at all: through a temporary file forced to the device
// and renamed into place (removed when a step fails), then the folder forced too, so that a
// secret written with the key never outlives the key's name. A key file cut short by a full
// device or a crash would otherwise refuse every later start.
Result<MachineKey> create_machine_key(const fs::path& path) {
  MachineKey key{};
  TRY(text::secure_random_bytes(key));
  Status written = platform::replace_file(
      path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      platform::Durability::kDurable, {.permissions = 0600});
  if (written) written = platform::sync_dir(path.parent_path());
  if (!written) {
    wipe(key.data(), key.size());
    return fail(std::move(written.error()).context("write machine key " + path.string()));
  }
  return key;
}

// Secret files in the folder (names ending in ".bin"). A folder that cannot be listed is an error,
// never "none": a new machine key made on that answer would lose every secret there for good.
Result<size_t> count_secret_files(const fs::path& folder) {
  auto listing = platform::list_dir(folder);
  if (!listing) return fail(std::move(listing.error().error).context("list the secret files"));
  size_t n = 0;
  for (const auto& e : listing->entries)
    if (e.name.size() > 4 && e.name.ends_with(".bin")) ++n;
  return n;
}

// The key in `path`. A file of another length holds no key: when no secret file depends on it,
// it was never used, and it is kept aside ("<name>.unreadable-<UTC time>") for a new key; while
// secrets depend on it, the store refuses to open, saying what is wrong with which file.
Result<MachineKey> read_machine_key(const fs::path& path) {
  auto data = platform::read_file(path);
  if (!data) return fail(std::move(data.error()).context("read machine key " + path.string()));
  if (data->size() == kKeyBytes) {
    MachineKey key{};
    std::memcpy(key.data(), data->data(), kKeyBytes);
    wipe(data->data(), data->size());
    return key;
  }
  const size_t length = data->size();
  wipe(data->data(), data->size());
  ASSIGN_OR_RETURN(const size_t secrets, count_secret_files(path.parent_path()));
  if (secrets != 0) {
    return fail_text(fmt::format(
        "invalid machine key length: {} holds {} bytes, expected {}; {} secret {} on it",
        path.string(), length, kKeyBytes, secrets,
        secrets == 1 ? "file depends" : "files depend"));
  }
  auto aside = platform::set_aside(path, "unreadable");
  if (!aside) return fail(std::move(aside.error()));
  spdlog::warn("machine key file of the wrong length kept aside; no secret depended on it, a new "
               "key is made path={} length={} kept={}",
               path.string(), length, aside->string());
  return create_machine_key(path);
}

}  // namespace

SecretStore::SecretStore(fs::path folder, const MachineKey& key)
    : folder_(std::move(folder)), key_(key) {}

SecretStore::SecretStore(SecretStore&& o) noexcept
    : folder_(std::move(o.folder_)),
      key_(o.key_),
      has_key_(o.has_key_),
      files_without_key_(o.files_without_key_) {
  wipe(o.key_.data(), o.key_.size());
}

SecretStore& SecretStore::operator=(SecretStore&& o) noexcept {
  if (this != &o) {
    folder_ = std::move(o.folder_);
    key_ = o.key_;
    has_key_ = o.has_key_;
    files_without_key_ = o.files_without_key_;
    wipe(o.key_.data(), o.key_.size());
  }
  return *this;
}

SecretStore::~SecretStore() { wipe(key_.data(), key_.size()); }

Result<SecretStore> SecretStore::open(const fs::path& data_root) {
  fs::path folder = data_root / "secrets";
  TRY(make_private_folder(folder));
  const fs::path key_path = folder / kMachineKeyName;
  const bool have_key = metadata_ok(key_path);
  if (!have_key) {
    ASSIGN_OR_RETURN(const size_t locked, count_secret_files(folder));
    if (locked != 0) {
      spdlog::error(
          "machine key missing while secret files exist; no new key is made, those secrets stay "
          "unreadable until {} is put back path={} secret_files={}",
          key_path.string(), key_path.string(), locked);
      SecretStore store(std::move(folder), MachineKey{});
      store.has_key_ = false;
      store.files_without_key_ = locked;
      return store;
    }
  }
  Result<MachineKey> key = have_key ? read_machine_key(key_path) : create_machine_key(key_path);
  if (!key) return fail(std::move(key.error()));
  SecretStore store(std::move(folder), *key);
  wipe(key->data(), key->size());
  return store;
}

fs::path SecretStore::path_for(std::string_view ref) const {
  return folder_ / (text::sha256_hex(ref) + ".bin");
}

AesGcm SecretStore::cipher() const { return AesGcm(key_); }

Error SecretStore::missing_key_error() const {
  return err(fmt::format(
      "machine key missing: {} is gone while {} secret files made with it remain; put the key "
      "back to read them",
      (folder_ / kMachineKeyName).string(), files_without_key_));
}

Result<std::optional<std::string>> SecretStore::get(std::string_view ref) const {
  const fs::path path = path_for(ref);
  if (!metadata_ok(path)) return std::optional<std::string>();
  if (!has_key_) return fail(missing_key_error());
  auto content = platform::read_file(path);
  if (!content) return fail(std::move(content.error()));
  TRY(text::check_utf8(*content));
  auto blob = text::base64_decode(text::trim(*content));
  if (!blob) return fail(std::move(blob.error()).context("decode secret blob"));
  if (blob->size() < kNonceBytes + 1) return fail_text("secret blob too short");
  const std::string_view all(*blob);
  auto plain = cipher().open(all.substr(0, kNonceBytes), all.substr(kNonceBytes));
  if (!plain) {
    // The text names the cipher's failure; whether the tag refused the secret stays known.
    Error failed = err("decrypt failed: " + plain.error().message);
    failed.auth_refused = plain.error().auth_refused;
    return fail(std::move(failed));
  }
  if (auto ok = text::check_utf8(*plain); !ok) {
    wipe(plain->data(), plain->size());
    return fail(std::move(ok.error()));
  }
  return std::optional<std::string>(std::move(*plain));
}

bool SecretStore::has(std::string_view ref) const { return metadata_ok(path_for(ref)); }

SecretPresence SecretStore::presence() const {
  SecretPresence p(*this);
  auto listing = platform::list_dir(folder_);
  if (!listing) return p;
  p.listed_ = true;
  for (auto& e : listing->entries) {
    (e.is_symlink ? p.links_ : p.files_).insert(std::move(e.name));
  }
  return p;
}

bool SecretPresence::has(std::string_view ref) const {
  if (!listed_) return store_->has(ref);
  std::string name = text::sha256_hex(ref);
  name += ".bin";
  if (files_.contains(name)) return true;
  return links_.contains(name) && store_->has(ref);
}

Result<std::string> SecretStore::set(std::string_view ref, std::string_view value) {
  if (!has_key_) {
    // A new key only once no secret file depends on the lost one.
    const fs::path key_path = folder_ / kMachineKeyName;
    if (metadata_ok(key_path)) {
      auto key = read_machine_key(key_path);
      if (!key) return fail(std::move(key.error()));
      key_ = *key;
      wipe(key->data(), key->size());
    } else {
      ASSIGN_OR_RETURN(files_without_key_, count_secret_files(folder_));
      if (files_without_key_ != 0) return fail(missing_key_error());
      auto key = create_machine_key(key_path);
      if (!key) return fail(std::move(key.error()));
      key_ = *key;
      wipe(key->data(), key->size());
    }
    has_key_ = true;
  }
  std::string nonce(kNonceBytes, '\0');
  if (auto r = text::secure_random_bytes(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()));
      !r) {
    return fail(std::move(r.error()));
  }
  auto sealed = cipher().seal(nonce, value);
  if (!sealed) return fail_text("encrypt failed: " + sealed.error().message);
  // Replaced through a temporary file forced to the device, so a crash leaves the old or the new
  // secret, never a torn one.
  const fs::path path = path_for(ref);
  if (auto st = platform::replace_file(path, text::base64_encode(nonce + *sealed),
                                       platform::Durability::kDurable, {.permissions = 0600});
      !st) {
    return fail(std::move(st.error()).context("write secret " + path.string()));
  }
  return std::string(kBackendName);
}

Status SecretStore::remove(std::string_view ref) {
  const fs::path path = path_for(ref);
  if (!metadata_ok(path)) return {};
  if (auto st = platform::remove_file(path); !st)
    return fail_text(fmt::format("remove {}: {}", path.string(), st.error().message));
  // A removal that a power loss could undo would bring the secret back.
  return platform::owe_dir_sync(path.parent_path());
}

}  // namespace secrets
