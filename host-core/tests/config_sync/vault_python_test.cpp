// The vault against an independent implementation: Python's argon2-cffi and cryptography
// (Debian's python3-argon2 and python3-cryptography), run as a child process on files.
//
// python3-argon2 links the same libargon2, so this proves the parameters we pass (type,
// version, lanes, lengths), the key schedule, the associated data and the sealed layout, not
// the hash core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "config_sync/crypto.h"
#include "config_sync/crypto_labels.h"
#include "config_sync/python.h"
#include "config_sync/vault.h"
#include "json/reader.h"
#include "text/base64.h"

namespace {

using namespace config_sync::crypto;

constexpr char kScript[] = R"PY(
import base64, hashlib, json, os, struct, sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

d = sys.argv[1]
with open(os.path.join(d, "in.json"), encoding="utf-8") as f:
    inp = json.load(f)
labels = inp["labels"]
KDF, AAD, RES = (labels[k].encode("ascii") for k in ("kdf", "aad", "resource"))
assert (len(KDF), len(AAD), len(RES)) == (24, 18, 29)

def domain_key(key, first, second):
    return hashlib.sha256(KDF + struct.pack(">Q", len(first)) + first +
                          struct.pack(">Q", len(second)) + second + key).digest()

def aad(purpose, vid):
    return AAD + b"2/" + purpose + b"/" + vid

def open_sealed(key, purpose, vid, sealed):
    return AESGCM(domain_key(key, purpose, vid)).decrypt(sealed[:12], sealed[12:], aad(purpose, vid))

def seal(key, purpose, vid, plain):
    nonce = os.urandom(12)
    return nonce + AESGCM(domain_key(key, purpose, vid)).encrypt(nonce, plain, aad(purpose, vid))

header = json.loads(inp["header"])
vid = header["vaultId"].encode()
kdf = header["kdf"]
assert kdf["algorithm"] == "argon2id"
wrapping = hash_secret_raw(inp["password"].encode("utf-8"), base64.b64decode(kdf["salt"], validate=True),
                           kdf["iterations"], kdf["memoryKib"], kdf["parallelism"], 32, Type.ID, 19)
vault_key = open_sealed(wrapping, b"vault-key", vid,
                        base64.b64decode(header["wrapNonce"]) + base64.b64decode(header["wrappedKey"]))

out = {"wrappingKey": wrapping.hex(), "vaultKey": vault_key.hex(), "opened": [], "objectIds": [],
       "sealed": []}
for obj in inp["objects"]:
    plain = open_sealed(vault_key, obj["purpose"].encode(), vid, base64.b64decode(obj["sealed"]))
    out["opened"].append(base64.b64encode(plain).decode())
for data in inp["resources"]:
    out["objectIds"].append(hashlib.sha256(RES + vault_key + base64.b64decode(data)).hexdigest())
for obj in inp["toSeal"]:
    plain = base64.b64decode(obj["plain"])
    out["sealed"].append(base64.b64encode(seal(vault_key, obj["purpose"].encode(), vid, plain)).decode())
with open(os.path.join(d, "out.json"), "w") as f:
    json.dump(out, f)
)PY";

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(VaultPython, BothSidesOpenWhatTheOtherSealed) {
  const std::string password = "p\xC3\xA4ssw\xC3\xB6rd with blanks ";  // UTF-8 bytes hashed as is
  auto vault = create_vault(password, "Device_Vault-7");
  ASSERT_TRUE(vault) << vault.error().message;
  const Key& vk = vault->vault_key;
  const std::string vid = vault->header.vault_id;

  const std::vector<std::string> purposes = {"head",
                                             "append-head/device-1",
                                             "manifest/0b6f3f2e-8a1c-4d2e-9f00-1234567890ab",
                                             "local-base",
                                             "local-pending",
                                             "local-recovery",
                                             "resource/" + object_id(vk, "skill file")};
  const std::vector<std::string> plaintexts = {"",
                                               "x",
                                               std::string(1000, '\0'),
                                               "{\"entities\":[]}",
                                               std::string("\xFF\x00\x80", 3),
                                               std::string(70000, 'r'),
                                               "skill file"};

  json::Value in;
  in["labels"] = {
      {"kdf", kKeyDerivationLabel}, {"aad", kAssociatedDataLabel}, {"resource", kResourceLabel}};
  in["password"] = password;
  in["header"] = to_json_text(vault->header);
  in["objects"] = json::Value::array();
  in["toSeal"] = json::Value::array();
  in["resources"] = json::Value::array();
  for (size_t i = 0; i < purposes.size(); ++i) {
    auto sealed = encrypt_with_key(vk, purposes[i], vid, plaintexts[i]);
    ASSERT_TRUE(sealed);
    in["objects"].push_back({{"purpose", purposes[i]}, {"sealed", text::base64_encode(*sealed)}});
    in["toSeal"].push_back(
        {{"purpose", purposes[i]}, {"plain", text::base64_encode(plaintexts[i] + "!")}});
    in["resources"].push_back(text::base64_encode(plaintexts[i]));
  }

  sync_test::TempDir dir;
  test_files::write(dir.path() / "in.json", in.dump());
  ASSERT_TRUE(sync_test::run_python(dir.path(), kScript));
  auto out = json::parse(test_files::read(dir.path() / "out.json"));
  ASSERT_TRUE(out) << out.error().message;

  auto wk = derive_wrapping_key(password, vault->header.kdf);
  ASSERT_TRUE(wk);
  EXPECT_EQ((*out)["wrappingKey"], hex(*wk));
  EXPECT_EQ((*out)["vaultKey"], hex(vk));
  for (size_t i = 0; i < purposes.size(); ++i) {
    EXPECT_EQ((*out)["opened"][i], text::base64_encode(plaintexts[i])) << purposes[i];
    EXPECT_EQ((*out)["objectIds"][i], object_id(vk, plaintexts[i])) << purposes[i];
    auto sealed = text::base64_decode((*out)["sealed"][i].get<std::string>());
    ASSERT_TRUE(sealed);
    auto plain = decrypt_with_key(vk, purposes[i], vid, *sealed);
    ASSERT_TRUE(plain) << purposes[i] << ": " << plain.error().message;
    EXPECT_EQ(*plain, plaintexts[i] + "!");
    // Bound to its purpose: another purpose does not open it.
    EXPECT_FALSE(decrypt_with_key(vk, purposes[(i + 1) % purposes.size()], vid, *sealed));
  }
}

}  // namespace
