#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "secrets/store.h"
#include "text/base64.h"
#include "text/sha256.h"

namespace fs = std::filesystem;

namespace {

class SecretsTest : public ::testing::Test {
 protected:
  secrets::SecretStore open() {
    auto s = secrets::SecretStore::open(root_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return std::move(*s);
  }
  fs::path key_path() const { return root_ / "secrets" / ".machine-key"; }

  test_files::TempDir tmp_{"velt-secrets"};
  fs::path root_ = tmp_.path();
};

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = ::pclose(f);
  return out;
}

TEST_F(SecretsTest, FirstOpenCreatesPrivateFolderAndKeyThatLaterOpensReuse) {
  auto store = open();
  EXPECT_EQ(mode_of(root_ / "secrets"), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  const std::string key = test_files::read(key_path());
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(store.set("secret:provider:p1:api_key", "sk-value"));

  auto again = open();
  EXPECT_EQ(test_files::read(key_path()), key);
  auto v = again.get("secret:provider:p1:api_key");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->value_or("<none>"), "sk-value");
}

TEST_F(SecretsTest, ExistingLooseFolderIsMadePrivate) {
  fs::create_directories(root_ / "secrets");
  ::chmod((root_ / "secrets").c_str(), 0755);
  open();
  EXPECT_EQ(mode_of(root_ / "secrets"), 0700u);
}

// Entries of the secrets folder, by name.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A key file that does not hold a key, with secret files made with some key beside it: the
// store refuses to open, naming the file and what is wrong with it, and changes nothing.
TEST_F(SecretsTest, MachineKeyOfWrongLengthIsRefusedWhileSecretsDependOnIt) {
  for (size_t len : {0u, 31u, 33u}) {
    fs::create_directories(root_ / "secrets");
    test_files::write(key_path(), std::string(len, 'k'));
    test_files::write(root_ / "secrets" / (text::sha256_hex("r") + ".bin"), "AAAA");
    auto s = secrets::SecretStore::open(root_);
    ASSERT_FALSE(s) << len;
    EXPECT_EQ(s.error().message,
              "invalid machine key length: " + key_path().string() + " holds " +
                  std::to_string(len) + " bytes, expected 32; 1 secret file depends on it")
        << len;
    EXPECT_EQ(test_files::read(key_path()), std::string(len, 'k'));
    EXPECT_EQ(entries_of(root_ / "secrets").size(), 2u);
  }
}

// A key file that does not hold a key and that no secret depends on was never used: it is kept
// aside under a name that says so, and a new key is made.
TEST_F(SecretsTest, MachineKeyOfWrongLengthWithoutSecretsIsKeptAsideAndReplaced) {
  for (size_t len : {0u, 31u, 33u}) {
    test_files::TempDir tmp{"velt-secrets-key"};
    const fs::path folder = tmp.path() / "secrets";
    fs::create_directories(folder);
    test_files::write(folder / ".machine-key", std::string(len, 'k'));
    auto s = secrets::SecretStore::open(tmp.path());
    ASSERT_TRUE(s) << len << ": " << s.error().message;
    EXPECT_EQ(test_files::read(folder / ".machine-key").size(), 32u);
    const auto names = entries_of(folder);
    ASSERT_EQ(names.size(), 2u) << len;
    EXPECT_TRUE(names[1].starts_with(".machine-key.unreadable-")) << names[1];
    EXPECT_EQ(test_files::read(folder / names[1]), std::string(len, 'k'));
    ASSERT_TRUE(s->set("r", "v"));
    EXPECT_EQ(secrets::SecretStore::open(tmp.path())->get("r")->value_or("<none>"), "v");
  }
}

// The key is written whole or not at all: a device that fills up after any number of its bytes,
// or a failed flush or rename, fails the open with the cause and leaves no key file (and no
// temporary file), so the next open makes the key afresh.
TEST_F(SecretsTest, AKeyWriteThatFailsAtAnyByteLeavesNoKeyFile) {
  struct Fault {
    std::string name;
    std::function<void(test_files::FileFaults&)> set;
  };
  std::vector<Fault> faults;
  for (size_t room = 0; room < 32; ++room) {
    faults.push_back({"device full after " + std::to_string(room) + " bytes",
                      [room](test_files::FileFaults& f) { f.fill_device_after(room, "machine-key"); }});
  }
  for (auto [op, name] : {std::pair{platform::FileOp::kOpen, "open"},
                          std::pair{platform::FileOp::kSync, "flush"},
                          std::pair{platform::FileOp::kRename, "rename"}}) {
    faults.push_back({std::string(name) + " fails",
                      [op](test_files::FileFaults& f) { f.fail(op, EIO, "machine-key"); }});
  }
  for (const Fault& fault : faults) {
    test_files::TempDir tmp{"velt-secrets-torn"};
    {
      test_files::FileFaults f;
      fault.set(f);
      auto s = secrets::SecretStore::open(tmp.path());
      ASSERT_FALSE(s) << fault.name;
      EXPECT_NE(shown_text(s.error()).find("os error"), std::string::npos)
          << fault.name << ": " << shown_text(s.error());
    }
    const fs::path key = tmp.path() / "secrets" / ".machine-key";
    EXPECT_EQ(entries_of(tmp.path() / "secrets"), std::vector<std::string>{})
        << fault.name << ": key file of "
        << (fs::exists(key) ? std::to_string(fs::file_size(key)) : std::string("-")) << " bytes";
    auto again = secrets::SecretStore::open(tmp.path());
    ASSERT_TRUE(again) << fault.name << ": the next open: " << again.error().message;
    EXPECT_EQ(test_files::read(key).size(), 32u) << fault.name;
  }
}

TEST_F(SecretsTest, UnreadableDataRootFailsWithOsError) {
  test_files::write(root_ / "file", "x");
  auto s = secrets::SecretStore::open(root_ / "file");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("os error"), std::string::npos) << s.error().message;
}

TEST_F(SecretsTest, FileNameIsHexDigestOfReferenceAndCaseMatters) {
  auto store = open();
  EXPECT_EQ(store.path_for("Ref"), root_ / "secrets" / (text::sha256_hex("Ref") + ".bin"));
  EXPECT_EQ(store.path_for("abc").filename(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin");
  ASSERT_TRUE(store.set("Ref", "upper"));
  ASSERT_TRUE(store.set("ref", "lower"));
  EXPECT_EQ(store.get("Ref")->value(), "upper");
  EXPECT_EQ(store.get("ref")->value(), "lower");
}

TEST_F(SecretsTest, SetWritesCanonicalBase64OfNonceCiphertextTagWithPrivateMode) {
  auto store = open();
  auto backend = store.set("r", "");
  ASSERT_TRUE(backend);
  EXPECT_EQ(*backend, "file_fallback");
  const std::string empty = test_files::read(store.path_for("r"));
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(text::base64_decode(empty)->size(), 28u);
  EXPECT_EQ(mode_of(store.path_for("r")), 0600u);
  auto got = store.get("r");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "");

  ASSERT_TRUE(store.set("r", "héllo"));
  const std::string blob = *text::base64_decode(test_files::read(store.path_for("r")));
  EXPECT_EQ(blob.size(), 12u + 6u + 16u);
  // Only the secret and the key file are in the folder: no temporary files linger.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(root_ / "secrets")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(SecretsTest, SameValueTwiceGivesFreshNonce) {
  auto store = open();
  ASSERT_TRUE(store.set("r", "v"));
  const std::string first = test_files::read(store.path_for("r"));
  ASSERT_TRUE(store.set("r", "v"));
  const std::string second = test_files::read(store.path_for("r"));
  EXPECT_NE(first, second);
  EXPECT_EQ(store.get("r")->value(), "v");
}

TEST_F(SecretsTest, ReplacementRenamesANewFileInsteadOfRewritingInPlace) {
  auto store = open();
  ASSERT_TRUE(store.set("r", "old"));
  const fs::path link = root_ / "old-copy";
  fs::create_hard_link(store.path_for("r"), link);
  const std::string before = test_files::read(link);
  ASSERT_TRUE(store.set("r", "new"));
  // An in-place rewrite would have changed the inode both names share.
  EXPECT_EQ(test_files::read(link), before);
  EXPECT_NE(test_files::read(store.path_for("r")), before);
  EXPECT_EQ(store.get("r")->value(), "new");
}

TEST_F(SecretsTest, SurroundingWhiteSpaceIsAccepted) {
  auto store = open();
  ASSERT_TRUE(store.set("r", "value"));
  test_files::write(store.path_for("r"), "  " + test_files::read(store.path_for("r")) + " \n");
  EXPECT_EQ(store.get("r")->value(), "value");
}

TEST_F(SecretsTest, DamagedFilesFailWithTheirOwnMessage) {
  auto store = open();
  ASSERT_TRUE(store.set("good", "value"));
  const std::string blob = *text::base64_decode(test_files::read(store.path_for("good")));
  std::string flipped_ct = blob;
  flipped_ct[12] ^= 1;
  std::string flipped_tag = blob;
  flipped_tag.back() ^= 0x80;
  struct Case {
    std::string name;
    std::string content;
    std::string prefix;
    bool auth_refused = false;  // the cipher's tag did not verify
  } cases[] = {
      {"twelve bytes", text::base64_encode(std::string(12, 'n')), "secret blob too short"},
      {"thirteen bytes", text::base64_encode(std::string(13, 'n')), "decrypt failed: "},
      {"twenty-seven bytes", text::base64_encode(std::string(27, 'n')), "decrypt failed: "},
      {"flipped ciphertext", text::base64_encode(flipped_ct), "decrypt failed: ", true},
      {"flipped tag", text::base64_encode(flipped_tag), "decrypt failed: ", true},
      {"not base64", "@@@@", "decode secret blob"},
      {"missing padding", text::base64_encode(std::string(13, 'n')).substr(0, 18),
       "decode secret blob"},
      {"not utf-8", std::string("\xff\xfe", 2), "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    test_files::write(store.path_for("bad"), c.content);
    auto r = store.get("bad");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().auth_refused, c.auth_refused) << c.name;
    EXPECT_TRUE(store.has("bad"));
  }
  EXPECT_EQ(store.get("good")->value(), "value");
}

TEST_F(SecretsTest, PlaintextThatIsNotUtf8IsRefused) {
  auto store = open();
  std::string nonce(12, '\x01');
  auto sealed = store.cipher().seal(nonce, "\xc3\x28");
  ASSERT_TRUE(sealed);
  test_files::write(store.path_for("r"), text::base64_encode(nonce + *sealed));
  auto r = store.get("r");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("UTF-8"), std::string::npos) << r.error().message;
}

// A machine key that went missing is never replaced while secrets made with it remain: a new
// key would make them unreadable for good, while the old one may still be put back.
TEST_F(SecretsTest, AMissingMachineKeyIsNotReplacedWhileSecretsRemain) {
  {
    auto store = open();
    ASSERT_TRUE(store.set("r", "v"));
  }
  const std::string key = test_files::read(key_path());
  fs::remove(key_path());
  {
    auto store = open();
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_EQ(store.files_without_key(), 1u);
    EXPECT_TRUE(store.has("r"));
    auto r = store.get("r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("machine key missing: " + key_path().string(), 0), 0u)
        << r.error().message;
    EXPECT_FALSE(store.set("other", "w"));
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_FALSE(store.get("never-set").value_or("x"));  // a secret that is not there is none
  }
  // Put back, the key reads the secret again.
  test_files::write(key_path(), key);
  EXPECT_EQ(open().get("r").value_or(std::nullopt), "v");
  // Once no secret depends on the lost key, a new one is made at the next write.
  fs::remove(key_path());
  {
    auto store = open();
    ASSERT_TRUE(store.remove("r"));
    ASSERT_TRUE(store.set("fresh", "f"));
    EXPECT_EQ(test_files::read(key_path()).size(), 32u);
    EXPECT_EQ(store.get("fresh").value_or(std::nullopt), "f");
    EXPECT_EQ(store.files_without_key(), 0u);
  }
}

// Another key than the one that encrypted a secret fails its tag; the secret stays present.
TEST_F(SecretsTest, AnotherMachineKeyMakesOldSecretsUndecryptableButPresent) {
  {
    auto store = open();
    ASSERT_TRUE(store.set("r", "v"));
  }
  test_files::write(key_path(), std::string(32, 'k'));
  auto store = open();
  EXPECT_TRUE(store.has("r"));
  auto r = store.get("r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("decrypt failed: ", 0), 0u);
  EXPECT_TRUE(r.error().auth_refused);
}

// A replacement that fails at any step keeps the old secret readable and leaves no temporary
// file in the folder.
TEST_F(SecretsTest, FailedReplacementKeepsTheOldSecret) {
  auto store = open();
  ASSERT_TRUE(store.set("r", "old"));
  for (auto op : {platform::FileOp::kOpen, platform::FileOp::kWrite, platform::FileOp::kSync,
                  platform::FileOp::kRename}) {
    test_files::FileFaults faults;
    faults.fail(op, ENOSPC);
    auto r = store.set("r", "new");
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_NE(error_report(r.error()).find("No space left on device (os error 28)"),
              std::string::npos)
        << error_report(r.error());
    faults.heal();
    EXPECT_EQ(store.get("r")->value_or("<none>"), "old");
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "secrets")) ++files;
    EXPECT_EQ(files, 2u);  // the key and the one secret
  }
}

TEST_F(SecretsTest, MissingSecretsAreAbsentAndDeleteIsIdempotent) {
  auto store = open();
  EXPECT_FALSE(store.has("never"));
  EXPECT_TRUE(store.remove("never"));
  auto r = store.get("never");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(store.set("r", "v"));
  EXPECT_TRUE(store.remove("r"));
  EXPECT_FALSE(store.has("r"));
  EXPECT_FALSE(store.get("r")->has_value());
}

// A presence snapshot answers as `has` does for every kind of entry: stored secrets, missing
// ones, a link to a secret and a dangling link; and a folder that cannot be listed falls back
// to asking the store.
TEST_F(SecretsTest, PresenceSnapshotAnswersAsHas) {
  auto store = open();
  ASSERT_TRUE(store.set("kept", "v"));
  ASSERT_TRUE(store.set("target", "v"));
  fs::create_symlink(store.path_for("target"), store.path_for("linked"));
  fs::create_symlink(store.folder() / "nowhere.bin", store.path_for("dangling"));
  const auto present = store.presence();
  for (const char* ref : {"kept", "target", "linked", "dangling", "never", ""}) {
    EXPECT_EQ(present.has(ref), store.has(ref)) << ref;
  }
  EXPECT_TRUE(present.has("linked"));
  EXPECT_FALSE(present.has("dangling"));

  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kListDir, EACCES, "secrets");
  const auto fallback = store.presence();
  faults.heal();
  ASSERT_TRUE(store.remove("kept"));
  EXPECT_FALSE(fallback.has("kept"));  // asked live, not from a listing
  EXPECT_TRUE(fallback.has("target"));
}

// An independent AES-GCM implementation reads what the store writes, and writes what the store
// reads: the file format is the contract, not this code's cipher.
TEST_F(SecretsTest, FilesInteroperateWithAnIndependentImplementation) {
  auto store = open();
  const std::string value = "sk-ant-ünïcode-\xF0\x9F\x94\x91";
  ASSERT_TRUE(store.set("secret:provider:x:api_key", value));

  // One child run: decrypt the store's file to standard output, then write a file of its own.
  const fs::path script = root_ / "check.py";
  test_files::write(script, R"PY(
import base64, hashlib, os, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(77)
folder = sys.argv[1]
key = open(os.path.join(folder, ".machine-key"), "rb").read()
def path(ref):
    return os.path.join(folder, hashlib.sha256(ref.encode()).hexdigest() + ".bin")
text = open(path(sys.argv[2]), "rb").read()
assert text == base64.b64encode(base64.b64decode(text, validate=True)), "not canonical"
blob = base64.b64decode(text)
sys.stdout.buffer.write(AESGCM(key).decrypt(blob[:12], blob[12:], None))
nonce = os.urandom(12)
blob = nonce + AESGCM(key).encrypt(nonce, sys.argv[4].encode(), None)
open(path(sys.argv[3]), "wb").write(base64.b64encode(blob))
)PY");
  int status = 0;
  const std::string out = run("python3 " + script.string() + " " + (root_ / "secrets").string() +
                                  " 'secret:provider:x:api_key' written-by-python 'from python'",
                              &status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "python3 cryptography is not installed";
  }
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out, value);
  auto got = store.get("written-by-python");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->value_or("<none>"), "from python");
}

}  // namespace
