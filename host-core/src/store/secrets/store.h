// The secret store: one AES-256-GCM encrypted file per secret under `<data root>/secrets`.
//
// Secrets are addressed by a caller-chosen reference string. The file of a reference is
// `<lower-case hex SHA-256 of the reference>.bin`; its content is the standard padded Base64
// text (no line break) of nonce(12) || ciphertext || tag(16), encrypted under the 32-byte
// machine key kept beside the secrets in `.machine-key` (raw bytes, mode 0600). The reference
// itself is stored nowhere, and the store keeps no index: the file system is the index.
//
// The machine key is made once, on the first open of a data root. When `.machine-key` is
// missing while secret files exist (restored from a backup without it, removed by hand), no new
// key is made: a new key would leave every one of those files unreadable for good, while the
// old key may still be put back. The store then opens without a key, logs the loss, reports it
// (`files_without_key`), fails `get` of such a file and `set` with "machine key missing ...",
// and makes a new key at the first `set` after the last of those files was removed. With the
// key missing and the folder unlistable, whether secrets remain is unknown: `open` (and `set`)
// then fail with "list the secret files: ..." rather than make a key.
//
// The folder is kept at mode 0700 and every file the store writes at 0600. A secret is
// replaced by writing a sibling temporary file, forcing it to disk and renaming it over the
// target, so a crash leaves either the old or the new secret, never a torn one. The machine key
// is written the same way (and the folder forced after its rename), so a full device or a crash
// while it is made leaves no key file rather than a short one.
//
// A `.machine-key` of another length than 32 bytes holds no key. With no secret file beside it
// it was never used: it is kept aside as ".machine-key.unreadable-<UTC time>" (logged) and a new
// key is made. While secret files depend on it, the store refuses to open with "invalid machine
// key length: <path> holds <n> bytes, expected 32; <k> secret files depend on it".
//
// Thread safety: the store has no lock of its own. Callers reach it through the application
// state while holding the state's lock, so operations never overlap. Const operations touch
// no shared mutable state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error.h"
#include "secrets/cipher.h"

namespace secrets {

// The `backend` name recorded for every secret written by this store.
inline constexpr std::string_view kBackendName = "file_fallback";

class SecretStore;

// A snapshot of the secret files present, answering as SecretStore::has did when it was taken.
// When the folder could not be listed it asks the store itself for every reference.
class SecretPresence {
 public:
  bool has(std::string_view ref) const;

 private:
  friend class SecretStore;
  explicit SecretPresence(const SecretStore& store) : store_(&store) {}

  const SecretStore* store_;
  bool listed_ = false;
  std::unordered_set<std::string> files_;  // entry names other than links
  std::unordered_set<std::string> links_;  // links: whether they resolve is asked when needed
};

class SecretStore {
 public:
  // Opens (creating when needed) `<data_root>/secrets` and its machine key (none while secret
  // files exist without one; see above). Fails with the operating system's error (under "write
  // machine key <path>" or "read machine key <path>"), or "invalid machine key length: ..." when
  // `.machine-key` is not exactly 32 bytes long while secret files depend on it.
  static Result<SecretStore> open(const std::filesystem::path& data_root);

  SecretStore(SecretStore&&) noexcept;
  SecretStore& operator=(SecretStore&&) noexcept;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;
  ~SecretStore();

  const std::filesystem::path& folder() const { return folder_; }

  // The file that holds the secret of `ref` (it need not exist).
  std::filesystem::path path_for(std::string_view ref) const;

  // A fresh AES-256-GCM cipher keyed with the machine key.
  AesGcm cipher() const;

  // None when the secret's file does not exist; else the decrypted text. Errors:
  // the operating system's error (unreadable or non-UTF-8 file), "decode secret blob" over the
  // decoder's error, "secret blob too short", "decrypt failed: <reason>" (with auth_refused
  // when the tag did not verify), or the UTF-8 error of a plaintext that is not UTF-8.
  Result<std::optional<std::string>> get(std::string_view ref) const;

  // True when the secret's file exists; nothing is read.
  bool has(std::string_view ref) const;

  // Which secrets exist, from one listing of the folder: for callers that test many
  // references in a row. Valid while nothing writes to the store.
  SecretPresence presence() const;

  // How many secret files were found at open without the machine key that encrypted them; 0
  // when the store has its key.
  size_t files_without_key() const { return has_key_ ? 0 : files_without_key_; }

  // Encrypts `value` under a fresh nonce and replaces the secret's file. Returns kBackendName.
  // Errors: "encrypt failed: <reason>", "machine key missing ..." (see above), or "write secret
  // <file>" over the operating system's error ("No space left on device").
  Result<std::string> set(std::string_view ref, std::string_view value);

  // Removes the secret's file; a missing file is success.
  Status remove(std::string_view ref);

 private:
  SecretStore(std::filesystem::path folder, const MachineKey& key);

  // Without a key: the error of every use that needs one.
  Error missing_key_error() const;

  std::filesystem::path folder_;
  MachineKey key_{};
  bool has_key_ = true;
  size_t files_without_key_ = 0;
};

}  // namespace secrets
