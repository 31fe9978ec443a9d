// Small helpers shared by the handler sources (handlers*.cpp); not part of the engine's API.
#pragma once

#include <string>
#include <string_view>

#include "config_sync/crypto.h"
#include "config_sync/engine/stored_config.h"
#include "error.h"
#include "app/state.h"

namespace config_sync::engine::handlers {

// Wipes a vault key held on the stack on every way out.
struct KeyWipe {
  crypto::Key& key;
  ~KeyWipe() { crypto::wipe(key); }
};

// Wipes a password copy held on the stack on every way out.
struct TextWipe {
  std::string& text;
  ~TextWipe() { crypto::wipe(text); }
};

// The stored configuration; "CONFIG_SYNC_INVALID: sync is not configured" without one. The
// caller holds the state lock.
Result<StoredConfig> require_config(state::AppState& st);

// The stored configuration (as require_config) and the vault key stored on this device, copied
// into `key` (the caller wipes it); "CONFIG_SYNC_LOCKED: backup vault is locked" without a stored
// key. The caller holds the state lock.
Status require_unlocked(state::AppState& st, StoredConfig& config, crypto::Key& key);

// Stores the vault key (standard Base64) under the vault's key reference. The caller holds the
// state lock.
Status store_vault_key(state::AppState& st, std::string_view vault_id, const crypto::Key& key);

}  // namespace config_sync::engine::handlers
