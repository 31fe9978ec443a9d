// The vault: a frozen vector, the operations' error table, and sealing edge cases. Vectors that
// need a real Argon2id run use the cheapest accepted costs unless the defaults are the point.
#include "config_sync/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_sync/crypto_labels.h"
#include "config_sync/kdf.h"
#include "config_sync/vault.h"
#include "text/base64.h"
#include "text/sha256.h"

namespace {

using namespace config_sync::crypto;

std::string hex(const Key& k) { return text::hex_lower(k); }
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string_view as_text(const Key& k) { return {reinterpret_cast<const char*>(k.data()), 32}; }

Key key_of(uint8_t first) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

KdfParameters cheap_kdf(std::string salt = "AAECAwQFBgcICQoLDA0ODw==") {
  return {.algorithm = "argon2id",
          .memory_kib = kMinMemoryKib,
          .iterations = kMinIterations,
          .parallelism = 1,
          .salt = std::move(salt)};
}

// A header as create_vault makes it, but with cheap costs and any plaintext as the "key".
VaultHeader cheap_header(std::string_view password, std::string_view vault_id,
                         std::string_view wrapped_plaintext) {
  VaultHeader h{.format = "velt-config-vault",
                .version = 2,
                .vault_id = std::string(vault_id),
                .cipher = "AES-256-GCM",
                .kdf = cheap_kdf(),
                .wrap_nonce = "",
                .wrapped_key = ""};
  auto wk = derive_wrapping_key(password, h.kdf);
  EXPECT_TRUE(wk) << wk.error().message;
  auto sealed = encrypt_with_key(*wk, "vault-key", vault_id, wrapped_plaintext);
  EXPECT_TRUE(sealed);
  h.wrap_nonce = text::base64_encode(sealed->substr(0, 12));
  h.wrapped_key = text::base64_encode(sealed->substr(12));
  return h;
}

std::string message_of(const Status& s) { return s ? "ok" : s.error().message; }
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

// Made once by an independent Python implementation (argon2-cffi and cryptography) from the
// password, salt, vault id, vault key and nonces below. Any change to the labels, the key
// schedule, the associated data or the header's field order breaks it.
constexpr std::string_view kFrozenHeader =
    R"({"format":"velt-config-vault","version":2,"vaultId":"vault_Frozen-01","cipher":"AES-256-GCM",)"
    R"("kdf":{"algorithm":"argon2id","memoryKib":19456,"iterations":2,"parallelism":1,)"
    R"("salt":"AAECAwQFBgcICQoLDA0ODw=="},"wrapNonce":"oKGio6Slpqeoqaqr",)"
    R"("wrappedKey":"PhE0K2yUp2EkUTxbso09BCYX41chn+3GAa1KQW2JRECwiDoWEcDFHVQerdtNTD0c"})";
constexpr std::string_view kFrozenPassword = "correct horse battery staple";
constexpr std::string_view kFrozenWrappingKey =
    "818259b6310026a8e0dbac5d2e6927abcfdb07b32258fac4f61b18b80f929085";
constexpr std::string_view kFrozenManifestPurpose = "manifest/8d1f0c8e-3f4b-4b8a-9c61-0e2f5a7b9c10";
constexpr std::string_view kFrozenSealed =
    "b0b1b2b3b4b5b6b7b8b9babb87da72ffbf15e82ea8351ad28bc6ddf64ed1602b2f27c82fee55dc182e7c24407d9b"
    "6f9aab55848f3de824a67fd1faa2d6";
constexpr std::string_view kFrozenPlaintext = R"({"format":"velt-config-revision"})";
constexpr std::string_view kFrozenObjectId =
    "b79f968af65167339e86602393f49474f4504378757dd61a824bbfbe8870adef";
constexpr std::string_view kFrozenLocalBaseKey =
    "999424d39a3c48e21a89da6e4e25163e968101dfd83d2e425a6dc319621c910f";

TEST(Vault, FrozenVector) {
  auto header = read_vault_header(kFrozenHeader);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(to_json_text(*header), kFrozenHeader);

  auto wk = derive_wrapping_key(kFrozenPassword, header->kdf);
  ASSERT_TRUE(wk) << wk.error().message;
  EXPECT_EQ(hex(*wk), kFrozenWrappingKey);

  auto vk = unlock_vault(*header, kFrozenPassword);
  ASSERT_TRUE(vk) << vk.error().message;
  EXPECT_EQ(*vk, key_of(0x20));

  auto plain =
      decrypt_with_key(*vk, kFrozenManifestPurpose, "vault_Frozen-01", unhex(kFrozenSealed));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, kFrozenPlaintext);
  EXPECT_EQ(object_id(*vk, "hello"), kFrozenObjectId);
  EXPECT_EQ(hex(domain_key(*vk, "local-base", "vault_Frozen-01")), kFrozenLocalBaseKey);
  EXPECT_EQ(associated_data("local-base", "v1"), "velt-config-vault/2/local-base/v1");
}

TEST(Vault, CreateUnlockRewrapAtTheDefaults) {
  auto v = create_vault("first password", "vault-1");
  ASSERT_TRUE(v) << v.error().message;
  const VaultHeader& h = v->header;
  EXPECT_EQ(h.format, "velt-config-vault");
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.vault_id, "vault-1");
  EXPECT_EQ(h.cipher, "AES-256-GCM");
  EXPECT_EQ(h.kdf.algorithm, "argon2id");
  EXPECT_EQ(h.kdf.memory_kib, 65536u);
  EXPECT_EQ(h.kdf.iterations, 3u);
  EXPECT_EQ(h.kdf.parallelism, 1u);
  EXPECT_EQ(h.kdf.salt.size(), 24u);
  EXPECT_EQ(h.wrap_nonce.size(), 16u);
  EXPECT_EQ(h.wrapped_key.size(), 64u);

  auto again = unlock_vault(h, "first password");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, v->vault_key);
  EXPECT_EQ(message_of(unlock_vault(h, "first passworD")),
            "CONFIG_SYNC_CRYPTO: backup password did not open this vault");

  auto sealed = encrypt_with_key(v->vault_key, "local-base", "vault-1", "state");
  ASSERT_TRUE(sealed);

  auto h2 = rewrap_vault(h, v->vault_key, "second password");
  ASSERT_TRUE(h2) << h2.error().message;
  EXPECT_NE(h2->kdf.salt, h.kdf.salt);
  EXPECT_EQ(h2->vault_id, "vault-1");
  EXPECT_EQ(message_of(unlock_vault(*h2, "first password")),
            "CONFIG_SYNC_CRYPTO: backup password did not open this vault");
  auto k2 = unlock_vault(*h2, "second password");
  ASSERT_TRUE(k2) << k2.error().message;
  EXPECT_EQ(*k2, v->vault_key);
  auto opened = decrypt_with_key(*k2, "local-base", "vault-1", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "state");
}

TEST(Vault, RewrapTakesFreshDefaultCosts) {
  // An old header with cheap costs comes back with the defaults.
  const Key vk = key_of(1);
  VaultHeader old = cheap_header("old password", "v", as_text(vk));
  auto h2 = rewrap_vault(old, vk, "new password");
  ASSERT_TRUE(h2) << h2.error().message;
  EXPECT_EQ(h2->kdf.memory_kib, 65536u);
  EXPECT_EQ(h2->kdf.iterations, 3u);
  old.cipher = "aes-256-gcm";
  EXPECT_EQ(message_of(rewrap_vault(old, vk, "new password")),
            "CONFIG_SYNC_UNSUPPORTED: unsupported vault format");
  old.cipher = "AES-256-GCM";
  old.vault_id = "a/b";
  EXPECT_EQ(message_of(rewrap_vault(old, vk, "new password")),
            "CONFIG_SYNC_INVALID: vault id is unsafe");
  EXPECT_EQ(message_of(create_vault("pw", "a b")), "CONFIG_SYNC_INVALID: vault id is unsafe");
  EXPECT_EQ(message_of(create_vault("", "ok")), "CONFIG_SYNC_INVALID: backup password is required");
}

TEST(Vault, KdfParameterChecks) {
  const std::string salt15 = text::base64_encode(std::string(15, 'x'));
  const std::string salt16 = text::base64_encode(std::string(16, 'x'));
  const std::string salt64 = text::base64_encode(std::string(64, 'x'));
  const std::string salt65 = text::base64_encode(std::string(65, 'x'));
  const std::string bounds =
      "CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds";
  struct Case {
    std::string why;
    KdfParameters p;
    std::string expect;  // "ok" or the message
  };
  auto with = [](auto f) {
    KdfParameters p = cheap_kdf();
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"memory 19455", with([](auto& p) { p.memory_kib = 19455; }), bounds},
      {"memory 1048577", with([](auto& p) { p.memory_kib = 1048577; }), bounds},
      {"iterations 1", with([](auto& p) { p.iterations = 1; }), bounds},
      {"iterations 13", with([](auto& p) { p.iterations = 13; }), bounds},
      {"parallelism 0", with([](auto& p) { p.parallelism = 0; }), bounds},
      {"parallelism 9", with([](auto& p) { p.parallelism = 9; }), bounds},
      {"memory 19456", with([](auto& p) { p.memory_kib = 19456; }), "ok"},
      {"memory 1048576", with([](auto& p) { p.memory_kib = 1048576; }), "ok"},
      {"iterations 2", with([](auto& p) { p.iterations = 2; }), "ok"},
      {"iterations 12", with([](auto& p) { p.iterations = 12; }), "ok"},
      {"parallelism 1", with([](auto& p) { p.parallelism = 1; }), "ok"},
      {"parallelism 8", with([](auto& p) { p.parallelism = 8; }), "ok"},
      {"salt 15 bytes", with([&](auto& p) { p.salt = salt15; }),
       "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length"},
      {"salt 65 bytes", with([&](auto& p) { p.salt = salt65; }),
       "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length"},
      {"salt 16 bytes", with([&](auto& p) { p.salt = salt16; }), "ok"},
      {"salt 64 bytes", with([&](auto& p) { p.salt = salt64; }), "ok"},
      {"salt without padding", with([](auto& p) { p.salt = "AAECAwQFBgcICQoLDA0ODw"; }),
       "decode vault KDF salt"},
      {"capitalised algorithm", with([](auto& p) { p.algorithm = "Argon2id"; }),
       "CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id"},
      {"argon2i", with([](auto& p) { p.algorithm = "argon2i"; }),
       "CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id"},
      {"algorithm before bounds", with([](auto& p) {
         p.algorithm = "scrypt";
         p.memory_kib = 1;
       }),
       "CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id"},
      {"bounds before salt", with([](auto& p) {
         p.iterations = 99;
         p.salt = "!";
       }),
       bounds},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(validate_kdf_parameters(c.p)), c.expect) << c.why;
    if (c.expect != "ok") {
      // A refused header costs no derivation: the same answer comes back from derive.
      EXPECT_EQ(message_of(derive_wrapping_key("pw", c.p)), c.expect) << c.why;
    }
  }
  auto unpadded = validate_kdf_parameters(with([](auto& p) { p.salt = "AAECAwQFBgcICQoLDA0ODw"; }));
  ASSERT_FALSE(unpadded);
  ASSERT_EQ(unpadded.error().causes.size(), 1u);
  EXPECT_EQ(unpadded.error().causes[0], "invalid Base64 length 22");

  // The empty password is refused first; white space alone is a password.
  EXPECT_EQ(message_of(derive_wrapping_key("", with([](auto& p) { p.algorithm = "x"; }))),
            "CONFIG_SYNC_INVALID: backup password is required");
  auto blank = derive_wrapping_key(" ", cheap_kdf());
  ASSERT_TRUE(blank) << blank.error().message;
  auto other = derive_wrapping_key("  ", cheap_kdf());
  ASSERT_TRUE(other);
  EXPECT_NE(*blank, *other);
  // Eight lanes derive too, and differently from one.
  auto lanes8 = derive_wrapping_key(" ", with([](auto& p) { p.parallelism = 8; }));
  ASSERT_TRUE(lanes8) << lanes8.error().message;
  EXPECT_NE(*lanes8, *blank);
}

TEST(Vault, VaultIds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"Az09_-", true},
      {"", false},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(message_of(validate_vault_id(id)),
              ok ? "ok" : "CONFIG_SYNC_INVALID: vault id is unsafe")
        << id;
  }
}

TEST(Vault, UnlockFailures) {
  const Key vk = key_of(7);
  const VaultHeader good = cheap_header("pw", "vault", as_text(vk));
  auto k = unlock_vault(good, "pw");
  ASSERT_TRUE(k) << k.error().message;
  EXPECT_EQ(*k, vk);

  struct Case {
    std::string why;
    VaultHeader h;
    std::string expect;
    std::string cause = "";
  };
  auto with = [&](auto f) {
    VaultHeader h = good;
    f(h);
    return h;
  };
  const std::string unsupported = "CONFIG_SYNC_UNSUPPORTED: unsupported vault format";
  const std::string malformed = "CONFIG_SYNC_CRYPTO: wrapped vault key is malformed";
  const std::string not_opened = "CONFIG_SYNC_CRYPTO: backup password did not open this vault";
  std::string flipped = *text::base64_decode(good.wrapped_key);
  flipped[5] ^= 1;
  const std::vector<Case> cases = {
      {"format", with([](auto& h) { h.format = "velt-config-vault2"; }), unsupported},
      {"version", with([](auto& h) { h.version = 1; }), unsupported},
      {"cipher", with([](auto& h) { h.cipher = "AES-128-GCM"; }), unsupported},
      {"vault id", with([](auto& h) { h.vault_id = "../x"; }),
       "CONFIG_SYNC_INVALID: vault id is unsafe"},
      {"kdf", with([](auto& h) { h.kdf.iterations = 13; }),
       "CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds"},
      {"nonce not Base64", with([](auto& h) { h.wrap_nonce = "oKGio6Slpqeoqa q"; }),
       "decode vault wrap nonce", "invalid Base64 character at offset 14"},
      {"key not Base64", with([](auto& h) { h.wrapped_key = "abc"; }), "decode wrapped vault key",
       "invalid Base64 length 3"},
      {"nonce of 11 bytes",
       with([](auto& h) { h.wrap_nonce = text::base64_encode(std::string(11, 'n')); }), malformed},
      {"nonce of 13 bytes",
       with([](auto& h) { h.wrap_nonce = text::base64_encode(std::string(13, 'n')); }), malformed},
      {"empty wrapped key", with([](auto& h) { h.wrapped_key = ""; }), malformed},
      {"short wrapped key", with([](auto& h) { h.wrapped_key = "AA=="; }), not_opened},
      {"altered wrapped key", with([&](auto& h) { h.wrapped_key = text::base64_encode(flipped); }),
       not_opened},
      {"another vault id", with([](auto& h) { h.vault_id = "vault2"; }), not_opened},
      {"another salt",
       with([](auto& h) { h.kdf.salt = text::base64_encode(std::string(16, 's')); }), not_opened},
      {"wrapped 31 bytes", cheap_header("pw", "vault", std::string(31, 'k')),
       "CONFIG_SYNC_CRYPTO: vault key has an invalid length"},
      {"wrapped 33 bytes", cheap_header("pw", "vault", std::string(33, 'k')),
       "CONFIG_SYNC_CRYPTO: vault key has an invalid length"},
  };
  for (const auto& c : cases) {
    auto r = unlock_vault(c.h, "pw");
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.expect) << c.why;
    if (!c.cause.empty()) {
      ASSERT_EQ(r.error().causes.size(), 1u) << c.why;
      EXPECT_EQ(r.error().causes[0], c.cause) << c.why;
    }
  }
  EXPECT_EQ(message_of(unlock_vault(good, "")), "CONFIG_SYNC_INVALID: backup password is required");
}

TEST(Sealing, EdgeCases) {
  const Key key = key_of(9);
  auto a = encrypt_with_key(key, "head", "vault", "same plaintext");
  auto b = encrypt_with_key(key, "head", "vault", "same plaintext");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 14u + 28u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decrypt_with_key(key, "head", "vault", *a), "same plaintext");
  EXPECT_EQ(*decrypt_with_key(key, "head", "vault", *b), "same plaintext");
  auto empty = encrypt_with_key(key, "local-base", "vault", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*decrypt_with_key(key, "local-base", "vault", *empty), "");

  const std::string auth = "CONFIG_SYNC_CRYPTO: authentication failed";
  EXPECT_EQ(message_of(decrypt_with_key(key, "head", "vault", a->substr(0, 12))),
            "CONFIG_SYNC_CRYPTO: encrypted object is truncated");
  EXPECT_EQ(message_of(decrypt_with_key(key, "head", "vault", "")),
            "CONFIG_SYNC_CRYPTO: encrypted object is truncated");
  for (size_t n = 13; n <= 27; ++n) {
    EXPECT_EQ(message_of(decrypt_with_key(key, "local-base", "vault", empty->substr(0, n))), auth)
        << n;
  }
  EXPECT_EQ(message_of(decrypt_with_key(key, "local-pending", "vault", *a)), auth);
  EXPECT_EQ(message_of(decrypt_with_key(key, "head", "vault2", *a)), auth);
  EXPECT_EQ(message_of(decrypt_with_key(key_of(10), "head", "vault", *a)), auth);
  // Purpose and id are length-prefixed in the key: moving bytes between them changes it.
  auto c = encrypt_with_key(key, "ab", "c", "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(message_of(decrypt_with_key(key, "a", "bc", *c)), auth);
  std::string altered = *a;
  altered[20] ^= 0x40;
  EXPECT_EQ(message_of(decrypt_with_key(key, "head", "vault", altered)), auth);
  altered = *a;
  altered.back() ^= 1;
  EXPECT_EQ(message_of(decrypt_with_key(key, "head", "vault", altered)), auth);
}

TEST(Sealing, ObjectIds) {
  const std::string id = object_id(key_of(1), "bytes");
  EXPECT_EQ(id, object_id(key_of(1), "bytes"));
  EXPECT_NE(id, object_id(key_of(2), "bytes"));
  EXPECT_NE(id, object_id(key_of(1), "bytes!"));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, text::sha256_hex(std::string(kResourceLabel) + std::string(as_text(key_of(1))) +
                                 "bytes"));
}

TEST(Sealing, LocalVaultKey) {
  const Key k = key_of(3);
  auto back = vault_key_from_b64(text::base64_encode(as_text(k)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  auto short_key = vault_key_from_b64(text::base64_encode(std::string(31, 'k')));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message, "local vault key has an invalid length");
  EXPECT_EQ(code_of(short_key.error()), "");
  EXPECT_EQ(message_of(vault_key_from_b64(text::base64_encode(std::string(33, 'k')))),
            "local vault key has an invalid length");
  auto bad = vault_key_from_b64(" " + text::base64_encode(as_text(k)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "decode local vault key");
  ASSERT_EQ(bad.error().causes.size(), 1u);
}

TEST(VaultRecords, HeaderAndKdfJson) {
  const VaultHeader h = cheap_header("pw", "vault", as_text(key_of(5)));
  const std::string text = to_json_text(h);
  EXPECT_EQ(
      text.rfind(R"({"format":"velt-config-vault","version":2,"vaultId":"vault","cipher":)", 0),
      0u);
  auto back = read_vault_header(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, h);
  EXPECT_EQ(
      json::to_compact(to_value(h)),
      R"({"cipher":"AES-256-GCM","format":"velt-config-vault","kdf":{"algorithm":"argon2id",)"
      R"("iterations":2,"memoryKib":19456,"parallelism":1,"salt":"AAECAwQFBgcICQoLDA0ODw=="},)"
      R"("vaultId":"vault","version":2,"wrapNonce":")" +
          h.wrap_nonce + R"(","wrappedKey":")" + h.wrapped_key + R"("})");
  // Read back from the generic form too, and with unknown keys.
  auto from_value = json::read_record<VaultHeader>(to_value(h));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, h);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"format":"f","version":2,"vaultId":"v","cipher":"c","kdf":{"algorithm":"a",)"
       R"("memoryKib":1,"iterations":1,"parallelism":1},"wrapNonce":"n","wrappedKey":"k"})",
       "missing field `salt` at line 1 column 121"},
      {R"({"format":"f","format":"g"})", "duplicate field `format` at line 1 column 23"},
      {R"({"format":"f","version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"format":"f","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(read_vault_header(c.text)), c.error) << c.text;
  }
  auto extra = read_vault_header(R"({"future":[1,{"x":2}],)" + text.substr(1));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, h);
}

}  // namespace
