// The local sync state files on a real data root: their sealed records, the size limit on both
// sides, the durable replace with private modes, recovery points and their retention.
#include "config_sync/engine/local_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "config_sync/crypto.h"
#include "config_sync/local_state_fixture.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "text/uuid.h"

namespace {

using namespace engine_test;
namespace fs = std::filesystem;
namespace cc = config_sync::crypto;

std::string read(const fs::path& p) {
  auto r = platform::read_file(p);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  auto listing = platform::list_dir(dir);
  if (!listing) return out;
  for (const auto& e : listing->entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Seals `plain` as the pending file would be sealed.
std::string seal(const cc::Key& key, std::string_view purpose, std::string_view vault_id,
                 std::string_view plain) {
  auto sealed = cc::encrypt_with_key(key, purpose, vault_id, plain);
  EXPECT_TRUE(sealed);
  return *sealed;
}

TEST_F(LocalState, RecordsRoundTripThroughTheirFiles) {
  // Pending bundles: every field set, and the least a bundle holds.
  ce::PendingBundle minimal;
  minimal.manifest = sample_manifest("rev-1", {});
  minimal.remote_revision_id = "rev-1";
  for (const auto& bundle : {full_bundle(), minimal}) {
    ASSERT_TRUE(ce::store_pending(st(), key_, bundle));
    auto loaded = ce::load_pending(st(), key_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, bundle);
    // The reading for the public state: everything but the resources.
    auto light = ce::load_pending_without_resources(st(), key_);
    ASSERT_TRUE(light) << light.error().message;
    ASSERT_TRUE(*light);
    ce::PendingBundle want = bundle;
    want.resources.clear();
    EXPECT_EQ(**light, want);
  }

  // The base manifest.
  const auto base = sample_manifest("base-1", {sample_entity("skills", "s")});
  ASSERT_TRUE(ce::store_base(st(), key_, base));
  auto loaded_base = ce::load_base(st(), key_);
  ASSERT_TRUE(loaded_base) << loaded_base.error().message;
  EXPECT_EQ(loaded_base->value(), base);

  // Absent files read as none; clearing twice is fine.
  ASSERT_TRUE(ce::clear_pending(st()));
  ASSERT_TRUE(ce::clear_pending(st()));
  auto none = ce::load_pending(st(), key_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(ce::local_path(st(), "pending.bin"), state_dir() / "pending.bin");
  // Nothing but the two files' names is left behind (no temporary files).
  EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"base.bin"});
}

TEST_F(LocalState, BundleJsonFormAndDefaults) {
  // Declared key order, resources as byte arrays in ascending id order, null localBefore.
  ce::PendingBundle b = full_bundle();
  b.local_before.reset();
  b.approvals.clear();
  b.conflicts.clear();
  const std::string text = ce::to_json_text(b);
  const std::string m = cd::to_json_text(b.manifest);
  EXPECT_EQ(text, R"({"manifest":)" + m +
                      R"(,"localBefore":null,"resources":{"obj-0":[],"obj-1":[0,255,10]},)"
                      R"("approvals":[],"conflicts":[],"journalState":"applying",)"
                      R"("remoteRevisionId":"rev-2"})");

  const std::string vault = config_.vault_id;
  const fs::path file = state_dir() / "pending.bin";
  ASSERT_TRUE(ce::atomic_write(file, seal(key_, "local-pending", vault, "{}")));

  struct Case {
    const char* name;
    std::string plain;
    const char* error;  // the decoding error under the context, or nullptr for success
  };
  const std::string approval =
      R"({"approvalId":"a","entity":)" + cd::to_json_text(sample_entity("mcp", "m")) +
      R"(,"reason":"mapping","extra":[1]})";
  const std::vector<Case> cases = {
      {"minimal", R"({"manifest":)" + m + R"(,"localBefore":null,"approvals":[],"remoteRevisionId":"r"} )" "\n",
       nullptr},
      {"approval defaults", R"({"manifest":)" + m + R"(,"approvals":[)" + approval +
                                R"(],"remoteRevisionId":"r","unknown":{"x":1}})",
       nullptr},
      {"no approvals", R"({"manifest":)" + m + R"(,"remoteRevisionId":"r"})",
       "missing field `approvals`"},
      {"no remote revision", R"({"manifest":)" + m + R"(,"approvals":[]})",
       "missing field `remoteRevisionId`"},
      {"twice", R"({"manifest":)" + m + R"(,"approvals":[],"approvals":[],"remoteRevisionId":"r"})",
       "duplicate field `approvals`"},
      {"trailing", R"({"manifest":)" + m + R"(,"approvals":[],"remoteRevisionId":"r"} x)",
       "trailing characters"},
      {"byte over 255", R"({"manifest":)" + m +
                            R"(,"resources":{"o":[256]},"approvals":[],"remoteRevisionId":"r"})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ce::atomic_write(file, seal(key_, "local-pending", vault, c.plain)));
    auto loaded = ce::load_pending(st(), key_);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      ASSERT_TRUE(*loaded);
      const auto& got = **loaded;
      EXPECT_FALSE(got.local_before);
      EXPECT_TRUE(got.resources.empty());
      EXPECT_TRUE(got.conflicts.empty());
      EXPECT_EQ(got.journal_state, "staged");
      EXPECT_EQ(got.journal_state, ce::default_journal_state());
      for (const auto& a : got.approvals) {
        EXPECT_FALSE(a.approved);
        EXPECT_EQ(a.reason, "mapping");
      }
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, "decode local sync state");
      ASSERT_FALSE(loaded.error().causes.empty());
      EXPECT_TRUE(loaded.error().causes[0].starts_with(c.error)) << loaded.error().causes[0];
    }
    // Without the resources, the same rules hold for everything else; resource bytes are
    // only checked to be well-formed.
    auto light = ce::load_pending_without_resources(st(), key_);
    if (c.error == nullptr || std::string_view(c.name) == "byte over 255") {
      ASSERT_TRUE(light) << light.error().message;
      ASSERT_TRUE(*light);
      EXPECT_TRUE((*light)->resources.empty());
    } else {
      ASSERT_FALSE(light);
      EXPECT_EQ(light.error().message, loaded.error().message);
      EXPECT_EQ(light.error().causes, loaded.error().causes);
    }
  }
}

// The bundle's text as one writer pass over the record writes it: what the measured and spliced
// forms must reproduce byte for byte.
std::string written_in_one_pass(const ce::PendingBundle& b) {
  std::string out;
  json::Writer w(out);
  ce::write_json(w, b);
  return out;
}

TEST_F(LocalState, BundleTextIsMeasuredAndSplicedAsOnePassWritesIt) {
  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  ce::PendingBundle minimal;
  minimal.manifest = sample_manifest("rev-1", {});
  minimal.remote_revision_id = "rev-1";
  ce::PendingBundle escaped = full_bundle();
  // Ids whose keys are escaped or repaired when written.
  escaped.resources = {{"q\"uote", {1}}, {std::string("ctl\x01", 4), {}}, {"\xc3\xa9", every},
                       {"bad\xff", {200, 0}}, {"", {7}}};
  ce::PendingBundle many = full_bundle();
  for (int i = 0; i < 300; ++i) many.resources["r" + std::to_string(i)] = every;
  for (const auto& [name, b] : std::vector<std::pair<const char*, ce::PendingBundle>>{
           {"full", full_bundle()}, {"minimal", minimal}, {"escaped", escaped}, {"many", many}}) {
    SCOPED_TRACE(name);
    const std::string want = written_in_one_pass(b);
    EXPECT_EQ(ce::to_json_text(b), want);
    EXPECT_EQ(ce::json_text_size(b), want.size());
    const ce::BundleOutline outline = ce::outline_of(b);
    EXPECT_EQ(outline.text, ce::to_json_text_without_resources(b));
    EXPECT_EQ(outline.text.substr(outline.resources_at, 2), "{}");
    EXPECT_EQ(outline.text.size() + ce::resources_json_size(b.resources), want.size());
    // The outline reads, without resources, as the full text does.
    auto from_outline = json::read_record<ce::PendingBundleWithoutResources>(outline.text);
    auto from_full = json::read_record<ce::PendingBundleWithoutResources>(want);
    ASSERT_TRUE(from_outline) << from_outline.error().message;
    ASSERT_TRUE(from_full) << from_full.error().message;
    EXPECT_EQ(static_cast<const ce::PendingBundle&>(*from_outline),
              static_cast<const ce::PendingBundle&>(*from_full));
  }
}

// The size check measures a bundle instead of writing it out; at the limit and one byte on
// either side it answers as the check of the written text does.
TEST_F(LocalState, MeasuredSizeCheckAnswersAsTheWrittenTextAtTheLimit) {
  constexpr size_t kLimit = 64ull * 1024 * 1024;
  constexpr size_t kFits = kLimit - cc::kNonceBytes - cc::kTagBytes;  // longest text stored
  ce::PendingBundle b;
  b.manifest = sample_manifest("rev-1", {});
  b.remote_revision_id = "rev-1";
  // One resource of zeros ("0," each, the first without a comma), and one 10 for an odd length.
  auto pad_to = [&](size_t text_size) {
    b.resources["pad"] = {0};
    const size_t one = ce::json_text_size(b);
    const size_t extra = text_size - one;
    std::vector<uint8_t> bytes(1 + extra / 2, 0);
    if (extra % 2 == 1) bytes.back() = 10;
    b.resources["pad"] = std::move(bytes);
  };
  for (const long delta : {-1L, 0L, 1L}) {
    SCOPED_TRACE(delta);
    pad_to(kFits + delta);
    const std::string text = ce::to_json_text(b);
    ASSERT_EQ(text.size(), kFits + delta);
    const bool fits = delta <= 0;
    EXPECT_EQ(bool(ce::check_local_state_size(text)), fits);
    auto measured = ce::check_local_state_size(b);
    EXPECT_EQ(bool(measured), fits);
    EXPECT_EQ(bool(ce::check_local_state_size(ce::outline_of(b), b.resources)), fits);
    auto on_its_thread = ce::SizeCheck::start(b);
    EXPECT_EQ(bool(on_its_thread->wait()), fits);
    EXPECT_EQ(bool(on_its_thread->wait()), fits);
    if (!fits) {
      EXPECT_EQ(measured.error().message,
                "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
    }
  }
  // Stored at the limit (from an outline made before, as a sync run stores), the file is
  // exactly 64 MiB and reads back whole; one byte more is refused, keeping that file.
  pad_to(kFits);
  ASSERT_TRUE(ce::store_pending(st(), key_, ce::outline_of(b), b.resources));
  struct stat meta;
  ASSERT_EQ(::stat((state_dir() / "pending.bin").c_str(), &meta), 0);
  EXPECT_EQ(static_cast<size_t>(meta.st_size), kLimit);
  auto back = ce::load_pending(st(), key_);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, b);
  ce::PendingBundle over = b;
  pad_to(kFits + 1);
  auto refused = ce::store_pending(st(), key_, ce::outline_of(b), b.resources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  back = ce::load_pending(st(), key_);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, over);
}

// Reading without resources right after a write answers from the memory of that write; any
// change to the file made past this module must be seen as a fresh read sees it.
TEST_F(LocalState, ReadingWithoutResourcesSeesTheFileAsItIsAfterAWrite) {
  const fs::path file = state_dir() / "pending.bin";
  const std::string vault = config_.vault_id;
  auto light = [&] { return ce::load_pending_without_resources(st(), key_); };
  auto without_resources = [](ce::PendingBundle b) {
    b.resources.clear();
    return b;
  };
  const ce::PendingBundle mine = full_bundle();
  ce::PendingBundle other = full_bundle();
  other.remote_revision_id = "rev-other";
  other.approvals.clear();

  // Right after the write, and again.
  ASSERT_TRUE(ce::store_pending(st(), key_, mine));
  auto got = light();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, without_resources(mine));
  got = light();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, without_resources(mine));

  // Replaced by another program (a new file renamed over it).
  ASSERT_TRUE(platform::replace_file(
      file, seal(key_, "local-pending", vault, ce::to_json_text(other))));
  got = light();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, without_resources(other));

  // Altered in place, same size, nonce and tag: the full read refuses it, and so must this one.
  ASSERT_TRUE(ce::store_pending(st(), key_, mine));
  {
    auto fd = platform::open_fd(file, O_RDWR);
    ASSERT_TRUE(fd);
    struct stat meta;
    ASSERT_EQ(::fstat(fd->get(), &meta), 0);
    char c = 0;
    ASSERT_EQ(::pread(fd->get(), &c, 1, meta.st_size / 2), 1);
    c = static_cast<char>(c ^ 1);
    ASSERT_EQ(::pwrite(fd->get(), &c, 1, meta.st_size / 2), 1);
    // Within one clock tick of the write the times could still read the same; an editor's
    // times never do.
    const timespec times[2] = {{meta.st_atim.tv_sec, 0}, {meta.st_mtim.tv_sec - 5, 0}};
    ASSERT_EQ(::futimens(fd->get(), times), 0);
  }
  got = light();
  ASSERT_FALSE(got);
  auto full = ce::load_pending(st(), key_);
  ASSERT_FALSE(full);
  EXPECT_EQ(got.error().message, full.error().message);

  // Removed by another program.
  ASSERT_TRUE(ce::store_pending(st(), key_, mine));
  ASSERT_TRUE(platform::remove_file(file));
  got = light();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(*got);

  // Under another key the full read's error, not the remembered bundle.
  ASSERT_TRUE(ce::store_pending(st(), key_, mine));
  auto wrong = ce::load_pending_without_resources(st(), key_of(9));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "CONFIG_SYNC_CRYPTO: authentication failed");

  // A byte-identical copy in a new file reads as the bundle written.
  const std::string bytes = read(file);
  ASSERT_TRUE(platform::replace_file(file, bytes));
  got = light();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, without_resources(mine));

  // Cleared through this module.
  ASSERT_TRUE(ce::store_pending(st(), key_, mine));
  ASSERT_TRUE(ce::clear_pending(st()));
  got = light();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(*got);
}

TEST_F(LocalState, ReadingRefusesWrongKeyPurposeOrVaultAndNeedsAConfiguration) {
  ASSERT_TRUE(ce::store_pending(st(), key_, full_bundle()));
  const fs::path pending = state_dir() / "pending.bin";

  // Another key.
  auto wrong_key = ce::load_pending(st(), key_of(8));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message, "CONFIG_SYNC_CRYPTO: authentication failed");
  // The pending file read as the base (another purpose).
  fs::copy_file(pending, state_dir() / "base.bin");
  auto wrong_purpose = ce::load_base(st(), key_);
  ASSERT_FALSE(wrong_purpose);
  EXPECT_EQ(wrong_purpose.error().message, "CONFIG_SYNC_CRYPTO: authentication failed");
  // Truncated.
  ASSERT_TRUE(ce::atomic_write(state_dir() / "base.bin", "short"));
  auto truncated = ce::load_base(st(), key_);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "CONFIG_SYNC_CRYPTO: encrypted object is truncated");
  // Another vault id in the stored configuration.
  auto other = config_;
  other.vault_id = text::new_uuid_v4();
  ASSERT_TRUE(ce::save_config(st(), other));
  auto wrong_vault = ce::load_pending(st(), key_);
  ASSERT_FALSE(wrong_vault);
  EXPECT_EQ(wrong_vault.error().message, "CONFIG_SYNC_CRYPTO: authentication failed");

  // No configuration: an existing file cannot be opened, a missing one still reads as none;
  // writing fails too and leaves the file alone.
  ASSERT_TRUE(st().db.kv_delete(ce::kConfigNamespace, ce::kConfigKey));
  auto unconfigured = ce::load_pending(st(), key_);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message, "CONFIG_SYNC_LOCKED: sync is not configured");
  const std::string before = read(pending);
  auto store = ce::store_pending(st(), key_, full_bundle());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "CONFIG_SYNC_LOCKED: sync is not configured");
  EXPECT_EQ(read(pending), before);
  ASSERT_TRUE(ce::clear_pending(st()));
  auto missing = ce::load_pending(st(), key_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(LocalState, SizeLimitOnReadingAndWriting) {
  constexpr size_t kLimit = 64ull * 1024 * 1024;
  const fs::path file = state_dir() / "pending.bin";
  ce::PendingBundle small;
  small.manifest = sample_manifest("rev-1", {});
  small.remote_revision_id = "rev-1";

  // Exactly 64 MiB sealed: a bundle padded with trailing white space, which decodes.
  std::string plain = ce::to_json_text(small);
  plain.append(kLimit - cc::kNonceBytes - cc::kTagBytes - plain.size(), ' ');
  std::string sealed = seal(key_, "local-pending", config_.vault_id, plain);
  plain.clear();
  plain.shrink_to_fit();
  ASSERT_EQ(sealed.size(), kLimit);
  ASSERT_TRUE(ce::atomic_write(file, sealed));
  auto at_limit = ce::load_pending(st(), key_);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  ASSERT_TRUE(*at_limit);
  EXPECT_EQ(**at_limit, small);

  // One byte more is refused before any decryption (these bytes would not authenticate).
  sealed.push_back('x');
  ASSERT_TRUE(ce::atomic_write(file, sealed));
  sealed.clear();
  sealed.shrink_to_fit();
  auto over = ce::load_pending(st(), key_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");

  // Writing a record whose sealed form would be over the limit is refused and keeps the old
  // file; the same check is offered before anything is written.
  ASSERT_TRUE(ce::store_pending(st(), key_, small));
  const std::string old_bytes = read(file);
  ce::PendingBundle big = small;
  big.resources["huge"] = std::vector<uint8_t>(kLimit / 4, 255);  // "255," per byte
  auto check = ce::check_local_state_size(big);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  EXPECT_TRUE(ce::check_local_state_size(small));
  auto refused = ce::store_pending(st(), key_, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  EXPECT_EQ(read(file), old_bytes);
  EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"pending.bin"});
}

TEST_F(LocalState, WritesAreDurablePrivateAndLeaveTheOldFileOnFailure) {
  ASSERT_TRUE(ce::store_pending(st(), key_, full_bundle()));
  const fs::path file = state_dir() / "pending.bin";
  EXPECT_EQ(mode_of(state_dir()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // The temporary file is forced to the device before the rename.
  {
    test_files::FileFaults faults;
    ASSERT_TRUE(ce::store_base(st(), key_, sample_manifest("b", {})));
    EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
    EXPECT_EQ(faults.count(platform::FileOp::kRename), 1);
  }
  EXPECT_EQ(mode_of(state_dir() / "base.bin"), 0600u);

  // Each failing step: the error names it, the old file stays whole.
  const std::string before = read(file);
  struct Case {
    platform::FileOp op;
    std::string prefix;
  };
  for (const auto& c : {Case{platform::FileOp::kOpen, "write " + (state_dir() / ".pending.bin.").string()},
                        Case{platform::FileOp::kWrite, "write "},
                        Case{platform::FileOp::kSync, "write "},
                        Case{platform::FileOp::kRename, "replace " + file.string()}}) {
    test_files::FileFaults faults;
    faults.fail(c.op, ENOSPC, ".pending.bin.");
    ce::PendingBundle other = full_bundle();
    other.journal_state = "staged";
    auto s = ce::store_pending(st(), key_, other);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with(c.prefix)) << s.error().message;
    EXPECT_EQ(read(file), before);
  }
  // A failed write of the temporary file does not leave it behind.
  EXPECT_EQ(names_in(state_dir()), (std::vector<std::string>{"base.bin", "pending.bin"}));

  // A path without a parent.
  auto no_parent = ce::atomic_write("pending.bin", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "config sync path has no parent");
}

// A store begun early: pending.bin changes only at commit, and then reads back as store_pending
// would have left it; an uncommitted or failed one leaves the old file and no temporary file.
TEST_F(LocalState, PendingWriteReplacesTheFileOnlyAtCommit) {
  ce::PendingBundle old = full_bundle();
  old.journal_state = "staged";
  ASSERT_TRUE(ce::store_pending(st(), key_, old));
  const fs::path file = state_dir() / "pending.bin";
  const std::string before = read(file);
  const ce::PendingBundle bundle = full_bundle();
  auto started = ce::PendingWrite::start(st(), key_, ce::outline_of(bundle), bundle.resources);
  ASSERT_TRUE(started) << started.error().message;
  auto write = std::move(*started);
  EXPECT_EQ(read(file), before);
  ASSERT_TRUE(write->commit());
  EXPECT_FALSE(write->commit());
  write.reset();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"pending.bin"});
  auto light = ce::load_pending_without_resources(st(), key_);
  ASSERT_TRUE(light && *light);
  ce::PendingBundle want = bundle;
  want.resources.clear();
  EXPECT_EQ(**light, want);
  auto loaded = ce::load_pending(st(), key_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, bundle);

  // Dropped without a commit.
  const std::string written = read(file);
  {
    auto dropped = ce::PendingWrite::start(st(), key_, ce::outline_of(old), old.resources);
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(read(file), written);
  EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"pending.bin"});

  // Each failing step, on the write's own thread or at the commit: store_pending's error.
  struct Case {
    platform::FileOp op;
    std::string prefix;
    bool at_commit;  // the step is the commit's, not the write's
  };
  for (const auto& c :
       {Case{platform::FileOp::kOpen, "write " + (state_dir() / ".pending.bin.").string(), false},
        Case{platform::FileOp::kWrite, "write ", false},
        Case{platform::FileOp::kSync, "write ", false},
        Case{platform::FileOp::kRename, "replace " + file.string(), true}}) {
    test_files::FileFaults faults;
    faults.fail(c.op, ENOSPC, ".pending.bin.");
    auto failing = ce::PendingWrite::start(st(), key_, ce::outline_of(old), old.resources);
    ASSERT_TRUE(failing);
    // Waiting answers a failure of the write, the one that the commit then answers.
    auto waited = (*failing)->wait();
    EXPECT_EQ(bool(waited), c.at_commit);
    auto s = (*failing)->commit();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with(c.prefix)) << s.error().message;
    if (!waited) {
      EXPECT_EQ(s.error().message, waited.error().message);
    }
    EXPECT_EQ(read(file), written);
  }
  // An outline made on the write's thread: its failure is the write's.
  {
    auto refused = ce::PendingWrite::start(
        st(), key_, []() -> Result<ce::BundleOutline> { return fail_text("outline refused"); },
        old.resources);
    ASSERT_TRUE(refused);
    auto s = (*refused)->commit();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "outline refused");
    EXPECT_EQ(read(file), written);
  }
  // Made there and committed, it reads back as the bundle stored.
  {
    auto made = ce::PendingWrite::start(
        st(), key_, [&old]() -> Result<ce::BundleOutline> { return ce::outline_of(old); },
        old.resources);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->wait());
    ASSERT_TRUE((*made)->commit());
    auto back = ce::load_pending(st(), key_);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, old);
    ASSERT_TRUE(ce::store_pending(st(), key_, bundle));
  }
  EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"pending.bin"});
  auto still = ce::load_pending_without_resources(st(), key_);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ(**still, want);
}

// What a pending write stopped half-way leaves is removed; nothing else is.
TEST_F(LocalState, StalePendingWritesAreRemoved) {
  ce::remove_stale_pending_writes(st());  // no folder yet: nothing to do
  ASSERT_TRUE(ce::store_pending(st(), key_, full_bundle()));
  const std::vector<std::string> kept = {".base.bin.1.tmp", ".pending.bin.tmp", "notes.txt",
                                         "pending.bin", "pending.bin.1.tmp"};
  for (const auto& name : kept)
    if (name != "pending.bin") test_files::write(state_dir() / name, "x");
  for (const auto& name : {".pending.bin.0e1f.tmp", ".pending.bin.a-b-c.tmp"})
    test_files::write(state_dir() / name, "half a bundle");
  ce::remove_stale_pending_writes(st());
  EXPECT_EQ(names_in(state_dir()), kept);
  auto back = ce::load_pending(st(), key_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, full_bundle());
}

TEST_F(LocalState, RecoveryFileNames) {
  struct Case {
    const char* name;
    bool safe;
  };
  for (const auto& c : {Case{"recovery-1.bin", true}, Case{"recovery-.bin", true},
                        Case{"recovery-.bin/x", false}, Case{"recovery-a/b.bin", false},
                        Case{"recovery-a\\b.bin", false}, Case{"recovery-..bin", false},
                        Case{"recover-1.bin", false}, Case{"recovery-1.bi", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.name);
    auto p = ce::recovery_path(st(), c.name);
    if (c.safe) {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, state_dir() / c.name);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, "CONFIG_SYNC_INVALID: local recovery filename is unsafe");
    }
  }
}

TEST_F(LocalState, RecoveryPointsAreReadableAndKeptToThirty) {
  cd::LocalSnapshot snapshot;
  snapshot.manifest = sample_manifest("snap", {sample_entity("skills", "k")});
  snapshot.resources = {{"r", {1, 2, 3}}};
  const auto base = sample_manifest("base", {});

  ce::StoredConfig config = config_;
  std::vector<std::string> made;
  for (int i = 0; i < 30; ++i) {
    auto name = ce::create_recovery_point(st(), config, key_, i == 0 ? std::optional(base)
                                                                     : std::nullopt,
                                          snapshot);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_TRUE(name->starts_with("recovery-") && name->ends_with(".bin"));
    EXPECT_TRUE(text::is_uuid_v4_text(name->substr(9, 36))) << *name;
    made.push_back(*name);
  }
  EXPECT_EQ(config.recovery_points, made);

  // One point reads back whole.
  auto path = ce::recovery_path(st(), made[0]);
  ASSERT_TRUE(path);
  auto point = ce::load_encrypted<ce::RecoveryPoint>(st(), key_, "local-recovery", *path);
  ASSERT_TRUE(point) << point.error().message;
  ASSERT_TRUE(*point);
  EXPECT_EQ((*point)->format, "velt-config-recovery");
  EXPECT_EQ((*point)->version, 1u);
  EXPECT_EQ((*point)->base, base);
  EXPECT_EQ((*point)->snapshot, snapshot);
  EXPECT_TRUE((*point)->created_at.ends_with("+00:00")) << (*point)->created_at;

  // The 31st drops the oldest name and its file.
  auto next = ce::create_recovery_point(st(), config, key_, std::nullopt, snapshot);
  ASSERT_TRUE(next);
  ASSERT_EQ(config.recovery_points.size(), 30u);
  EXPECT_EQ(config.recovery_points.front(), made[1]);
  EXPECT_EQ(config.recovery_points.back(), *next);
  EXPECT_FALSE(fs::exists(state_dir() / made[0]));

  // The oldest already gone, and an unsafe name in the list: creation still succeeds.
  fs::remove(state_dir() / made[1]);
  config.recovery_points.insert(config.recovery_points.begin() + 1, "../escape.bin");
  auto more = ce::create_recovery_point(st(), config, key_, std::nullopt, snapshot);
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(config.recovery_points.size(), 30u);
  EXPECT_EQ(config.recovery_points.front(), made[2]);
  EXPECT_EQ(names_in(state_dir()).size(), 30u);

  // A failed write leaves the list unchanged.
  const auto list = config.recovery_points;
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kRename, EIO, "recovery-");
    auto failed = ce::create_recovery_point(st(), config, key_, std::nullopt, snapshot);
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(config.recovery_points, list);
}

}  // namespace
