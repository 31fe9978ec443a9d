// The subagent registry on a real global subagents folder: scans, lookups, enable state, the
// built-in switches, and the writing operations byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/files.h"
#include "capabilities/enable_state.h"
#include "capabilities/subagents/internal.h"
#include "capabilities/subagents/registry.h"
#include "common/file_faults.h"

namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using user_subagents::UserSubagentInput;
using user_subagents::UserSubagentRecord;
using user_subagents::UserSubagentRegistry;
using Strings = std::vector<std::string>;
using agent_capabilities::CapabilityState;

const char kDefaultBody[] =
    "Do the work the task names and report only what the parent needs. Start with the first "
    "concrete step for `code-reviewer`.\n";

class Subagents : public ::testing::Test {
 protected:
  Subagents() {
    if (const char* old = ::getenv("QUOR_AGENT_AGENTS_DIR")) old_env_ = old;
    ::setenv("QUOR_AGENT_AGENTS_DIR", (dir_.path() / "global").c_str(), 1);
  }
  ~Subagents() override {
    if (old_env_)
      ::setenv("QUOR_AGENT_AGENTS_DIR", old_env_->c_str(), 1);
    else
      ::unsetenv("QUOR_AGENT_AGENTS_DIR");
  }

  fs::path folder() const { return dir_.path() / "global" / "subagents"; }
  fs::path data_root() const { return dir_.path() / "data"; }
  void put(const std::string& file, const std::string& text) {
    test_files::write(folder() / file, text);
  }
  static std::string doc(const std::string& name, const std::string& extra = "",
                         const std::string& body = "Body.") {
    return "---\nname: " + name + "\ndescription: About " + name + "\n" + extra + "---\n\n" +
           body + "\n";
  }

  // A registry reading its enable-state files from disk again, as after a restart.
  UserSubagentRegistry reopened() const {
    return UserSubagentRegistry(CapabilityState::load(data_root(), "subagents"),
                                CapabilityState::load(data_root(), "subagent-builtins"));
  }

  std::vector<UserSubagentRecord> scan() {
    auto r = reg_.scan();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<UserSubagentRecord>{};
  }
  Strings ids() {
    Strings out;
    for (const auto& r : scan()) out.push_back(r.id);
    return out;
  }
  UserSubagentRecord create_ok(const UserSubagentInput& in) {
    auto r = reg_.create(in);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : UserSubagentRecord{};
  }
  std::string create_error(const UserSubagentInput& in) {
    auto r = reg_.create(in);
    EXPECT_FALSE(r);
    return r ? "" : r.error().message;
  }
  std::string update_error(std::string_view id, const UserSubagentInput& in) {
    auto r = reg_.update(id, in);
    EXPECT_FALSE(r);
    return r ? "" : r.error().message;
  }
  UserSubagentRecord update_ok(std::string_view id, const UserSubagentInput& in) {
    auto r = reg_.update(id, in);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : UserSubagentRecord{};
  }
  static UserSubagentInput named(std::string name, std::string description = "Does things") {
    UserSubagentInput in;
    in.name = std::move(name);
    in.description = std::move(description);
    return in;
  }
  Strings files() {
    Strings out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_files::TempDir dir_{"velt-subagents"};
  std::optional<std::string> old_env_;
  UserSubagentRegistry reg_ = reopened();
};

TEST_F(Subagents, ScanSkipsWhatIsNoSubagent) {
  EXPECT_TRUE(scan().empty());  // no folder yet
  put("b.md", doc("Beta"));
  put("A.MD", doc("alpha"));                       // any letter case of the extension
  put("c.txt", doc("gamma"));                      // another extension
  put("d.md", doc("delta", "", " "));              // blank body
  put("e.md", "---\nname: e\ndescription: d\n---\nBody \xff\n");  // not UTF-8
  put("f.md", doc("zeta") + std::string(32768 - doc("zeta").size(), 'x'));
  put("g.md", doc("eta") + std::string(32769 - doc("eta").size(), 'x'));
  fs::create_directories(folder() / "h.md");       // a folder named like a document
  ASSERT_EQ(::mkfifo((folder() / "i.md").c_str(), 0600), 0);  // must not stall the scan
  ASSERT_EQ(::symlink("b.md", (folder() / "j.md").c_str()), 0);  // a link to an earlier id

  auto records = scan();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, "alpha");
  EXPECT_EQ(records[1].id, "beta");
  EXPECT_EQ(records[2].id, "zeta");
  EXPECT_EQ(records[2].size_bytes, 32768u);
  EXPECT_EQ(records[1].path, (folder() / "b.md").string());
  EXPECT_EQ(records[1].name, "beta");
  EXPECT_TRUE(records[1].created_at.ends_with("+00:00"));
}

TEST_F(Subagents, FirstDocumentOfAnIdentifierWins) {
  put("a.md", doc("Same", "", "First."));
  put("b.md", doc("same", "", "Second."));
  put("c.md", doc("Other"));
  // Sorted by name, not by file: "other" then "same".
  auto records = scan();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "other");
  EXPECT_EQ(records[1].path, (folder() / "a.md").string());
  EXPECT_EQ(reg_.read("same").value()->body, "First.");

  ASSERT_EQ(reg_.remove("same").value(), true);
  EXPECT_EQ(reg_.read("same").value()->body, "Second.");
}

TEST_F(Subagents, ReadAndLookups) {
  put("a.md", doc("alpha", "", "\n  Steps here.  \n"));
  auto read = reg_.read("alpha");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->body, "Steps here.");
  EXPECT_EQ((*read)->record.id, "alpha");
  EXPECT_FALSE(reg_.read("ALPHA").value());  // identifiers compare exactly
  EXPECT_FALSE(reg_.read("nope").value());
  EXPECT_EQ(reg_.remove("nope").value(), false);
  EXPECT_FALSE(reg_.set_enabled("nope", false).value());
  EXPECT_FALSE(reg_.set_scope("nope", {}).value());

  activation::ActivationScope projects{activation::ActivationMode::kProjects, {"/p"}};
  auto scoped = reg_.set_scope("alpha", projects);
  ASSERT_TRUE(scoped && *scoped);
  EXPECT_EQ((*scoped)->scope, activation::ActivationScope{});

  // A document that grew past the limit after it was listed.
  test_files::write(dir_.path() / "big.md", std::string(32769, 'x'));
  auto big = user_subagents::read_document(dir_.path() / "big.md");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "SUBAGENT_INVALID: document exceeds 32768 bytes");
}

// Reading every listed subagent from one scan gives what read(id) gives for each, and none for
// a document removed after the scan.
TEST_F(Subagents, ReadListedMatchesReadById) {
  put("a.md", doc("alpha", "", "\n  Alpha steps.  \n"));
  put("b.md", doc("beta", "", "Beta steps."));
  put("c.md", doc("gamma", "", "Gamma steps."));
  const auto records = scan();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    auto listed = reg_.read_listed(r);
    auto by_id = reg_.read(r.id);
    ASSERT_TRUE(listed && *listed && by_id && *by_id) << r.id;
    EXPECT_EQ((*listed)->body, (*by_id)->body);
    EXPECT_EQ((*listed)->record.id, r.id);
    EXPECT_EQ((*listed)->record.document, r.document);
  }
  fs::remove(records[1].document);
  auto gone = reg_.read_listed(records[1]);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(*gone);
}

// A listing with bodies is the listing scan() gives, record for record, each with the body
// read(id) gives: one read of each document serves both.
TEST_F(Subagents, ScanDocumentsIsTheScanWithTheBodies) {
  put("a.md", doc("alpha", "", "\n  Alpha steps.  \n"));
  put("b.md", "\xEF\xBB\xBF" + doc("beta", "fallbackModels:\n  - v/a\n  - v/b\n", "Beta."));
  put("c.md", "---\r\nname: Gamma Ray\r\ndescription: g\r\n---\r\n\r\nGamma.\r\n");
  put("d.md", doc("alpha", "", "A later alpha, not listed."));  // the first in path order wins
  put("e.md", doc("blank", "", "   "));                           // not a subagent
  put("f.MD", doc("zeta", "model: p/m\nmaxTokens: 900\n", "Zeta."));
  ASSERT_TRUE(reg_.set_enabled("gamma-ray", false).value());

  const auto records = scan();
  auto docs = reg_.scan_documents();
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), records.size());
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& d = (*docs)[i];
    EXPECT_EQ(user_subagents::record_to_json(d.record),
              user_subagents::record_to_json(records[i]));
    EXPECT_EQ(d.record.document, records[i].document);
    auto by_id = reg_.read(d.record.id);
    ASSERT_TRUE(by_id && *by_id) << d.record.id;
    EXPECT_EQ(d.body, (*by_id)->body) << d.record.id;
  }
  EXPECT_EQ((*docs)[0].body, "Alpha steps.");
  EXPECT_FALSE((*docs)[2].record.enabled);  // gamma-ray, switched off

  // It prunes as scan does: a switch whose document has gone is forgotten.
  fs::remove(folder() / "c.md");
  ASSERT_EQ(reg_.scan_documents().value().size(), 3u);
  put("c.md", doc("gamma-ray"));
  EXPECT_TRUE(reg_.find("gamma-ray").value()->enabled);
}

TEST_F(Subagents, EnableStateAndPrune) {
  put("a.md", doc("alpha"));
  put("b.md", doc("beta"));
  auto off = reg_.set_enabled("alpha", false);
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->enabled);
  EXPECT_EQ(reopened().find("alpha").value()->enabled, false);  // saved

  auto active = reg_.active_for(std::string("/any/project"));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().id, "beta");
  EXPECT_EQ(reg_.active_for(std::nullopt).value().size(), 1u);

  // A document that stops reading as a subagent loses its switch: repaired, it comes back on.
  put("a.md", doc("alpha", "", ""));
  EXPECT_EQ(ids(), Strings{"beta"});
  EXPECT_TRUE(reg_.state().values().empty());
  put("a.md", doc("alpha"));
  EXPECT_TRUE(reg_.find("alpha").value()->enabled);

  EXPECT_TRUE(reg_.set_enabled("alpha", false).value());
  EXPECT_TRUE(reg_.set_enabled("alpha", true).value().value().enabled);
  EXPECT_TRUE(reg_.state().values().empty());  // on is the absence of an entry
}

TEST_F(Subagents, UnlistableFolderPrunesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  put("a.md", doc("alpha"));
  ASSERT_TRUE(reg_.set_enabled("alpha", false).value());
  fs::permissions(folder(), fs::perms::none);
  EXPECT_TRUE(scan().empty());
  fs::permissions(folder(), fs::perms::owner_all);
  EXPECT_FALSE(reg_.find("alpha").value()->enabled);
}

TEST_F(Subagents, BuiltinSwitches) {
  EXPECT_TRUE(reg_.disabled_builtins().empty());
  EXPECT_EQ(reg_.set_builtin_enabled("Code Review", false).value(), "code-review");
  EXPECT_EQ(reg_.set_builtin_enabled("explore", false).value(), "explore");
  EXPECT_EQ(reopened().disabled_builtins(), (Strings{"code-review", "explore"}));
  EXPECT_EQ(reg_.set_builtin_enabled("  EXPLORE ", true).value(), "explore");
  EXPECT_EQ(reg_.disabled_builtins(), Strings{"code-review"});
  auto bad = reg_.set_builtin_enabled("?!", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "SUBAGENT_INVALID: a builtin handle is required");
  // User subagents' scans never prune the built-in switches.
  put("a.md", doc("alpha"));
  scan();
  EXPECT_EQ(reopened().disabled_builtins(), Strings{"code-review"});
}

TEST_F(Subagents, CreateWithDefaults) {
  auto r = create_ok(named("Code Reviewer", "  Reviews\ncode  "));
  EXPECT_EQ(r.id, "code-reviewer");
  EXPECT_EQ(r.name, "code-reviewer");
  EXPECT_EQ(r.level, "global");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.tools, (Strings{"Read", "Glob", "Grep"}));
  EXPECT_FALSE(r.model);
  EXPECT_TRUE(r.fallback_models.empty());
  const fs::path file = folder() / "code-reviewer.md";
  const std::string text = test_files::read(file);
  EXPECT_EQ(text, std::string("---\nname: code-reviewer\ndescription: Reviews code\ntools: [Read, "
                              "Glob, Grep]\n---\n\n") +
                      kDefaultBody);
  EXPECT_EQ(r.size_bytes, text.size());
  EXPECT_EQ(r.path, file.string());
}

TEST_F(Subagents, CreateWithEveryField) {
  UserSubagentInput in = named("ignored");
  in.id = "Deep Worker";
  in.body = "  Work.  ";
  in.tools = Strings{"bash", "Inherit", "nope"};
  in.model = " openai/gpt-4o ";
  in.fallback_models = Strings{"a/b", " c/d", "a/b"};
  in.thinking_level = "HIGH";
  in.max_tokens = 900000;
  auto r = create_ok(in);
  EXPECT_EQ(r.id, "deep-worker");
  EXPECT_EQ(test_files::read(folder() / "deep-worker.md"),
            "---\nname: deep-worker\ndescription: Does things\ntools: [inherit, Bash]\nmodel: "
            "openai/gpt-4o\nfallbackModels: [a/b, c/d]\nthinkingLevel: high\nmaxTokens: 200000\n"
            "---\n\nWork.\n");
  EXPECT_EQ(r.max_tokens, 200000u);

  UserSubagentInput blank_id = named("From Name");
  blank_id.id = "  ";
  blank_id.tools = Strings{};
  blank_id.max_tokens = 0;
  blank_id.thinking_level = "extreme";
  auto from_name = create_ok(blank_id);
  EXPECT_EQ(from_name.id, "from-name");
  EXPECT_EQ(from_name.tools, (Strings{"Read", "Glob", "Grep"}));
  EXPECT_FALSE(from_name.max_tokens);
  EXPECT_FALSE(from_name.thinking_level);
}

TEST_F(Subagents, CreateRefusalsWriteNothing) {
  create_ok(named("Code Reviewer"));
  const auto with = [](auto edit) {
    UserSubagentInput in = named("Fresh");
    edit(in);
    return in;
  };
  const std::pair<UserSubagentInput, std::string> cases[] = {
      {named("?!"), "SUBAGENT_INVALID: name is required"},
      {named("日本"), "SUBAGENT_INVALID: name is required"},
      {with([](UserSubagentInput& in) { in.name.reset(); }), "SUBAGENT_INVALID: name is required"},
      {named("Fresh", "  "), "SUBAGENT_INVALID: description is required"},
      {with([](UserSubagentInput& in) { in.description.reset(); }),
       "SUBAGENT_INVALID: description is required"},
      {named("code_reviewer!"), "SUBAGENT_INVALID: a subagent named \"code-reviewer\" already exists"},
      {named("CODE REVIEWER"), "SUBAGENT_INVALID: a subagent named \"code-reviewer\" already exists"},
      {with([](UserSubagentInput& in) { in.tools = Strings{"Fetch"}; }),
       "SUBAGENT_INVALID: grant at least one known tool"},
      {with([](UserSubagentInput& in) { in.model = "inherit"; }),
       "SUBAGENT_INVALID: `model` must be written as provider/model"},
      {with([](UserSubagentInput& in) { in.model = "a/b\ntools: [Bash]"; }),
       "SUBAGENT_INVALID: `model` must be written as provider/model"},
      {with([](UserSubagentInput& in) { in.model = "a/b\n---"; }),
       "SUBAGENT_INVALID: `model` must be written as provider/model"},
      {with([](UserSubagentInput& in) { in.fallback_models = Strings{"a/b", "x/y,z/w"}; }),
       "SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter"},
      {with([](UserSubagentInput& in) { in.fallback_models = Strings{"a/b\nc"}; }),
       "SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins"},
      {with([](UserSubagentInput& in) { in.body = std::string(32768, 'x'); }),
       "SUBAGENT_INVALID: document exceeds 32768 bytes"},
  };
  for (const auto& [in, message] : cases) EXPECT_EQ(create_error(in), message);
  EXPECT_EQ(files(), Strings{"code-reviewer.md"});
}

TEST_F(Subagents, CreateNeverWritesOverAnotherSubagentsFile) {
  // A hand-written document whose name differs from its file name.
  put("reviewer.md", doc("Checker"));
  EXPECT_EQ(create_error(named("Reviewer")),
            "SUBAGENT_INVALID: a subagent named \"reviewer\" already exists");
  EXPECT_EQ(test_files::read(folder() / "reviewer.md"), doc("Checker"));
  // A file of that name that is no subagent is written over.
  put("broken.md", "not a subagent");
  EXPECT_EQ(create_ok(named("Broken")).id, "broken");
}

TEST_F(Subagents, CreateLimitCountsOnlySubagents) {
  for (int i = 0; i < 64; ++i) create_ok(named("agent " + std::to_string(i)));
  put("zz-invalid.md", "no front matter");
  EXPECT_EQ(create_error(named("one more")), "SUBAGENT_INVALID: at most 64 subagents");
  // Written by hand, more than 64 all list, and updating them still works.
  put("extra.md", doc("extra"));
  EXPECT_EQ(scan().size(), 65u);
  UserSubagentInput in;
  in.description = "Changed";
  EXPECT_EQ(update_ok("extra", in).description, "Changed");
  in.name = "renamed extra";
  EXPECT_EQ(update_ok("agent-3", in).id, "renamed-extra");
}

TEST_F(Subagents, CreateSwitchedOffAndAgain) {
  UserSubagentInput in = named("Quiet");
  in.enabled = false;
  EXPECT_FALSE(create_ok(in).enabled);
  EXPECT_EQ(reopened().find("quiet").value()->enabled, false);
  ASSERT_EQ(reg_.remove("quiet").value(), true);
  EXPECT_FALSE(fs::exists(folder() / "quiet.md"));
  EXPECT_TRUE(create_ok(named("Quiet")).enabled);
}

TEST_F(Subagents, CreateWithBlankBodyIsWrittenButNotListed) {
  UserSubagentInput in = named("Empty");
  in.body = "  \n ";
  EXPECT_EQ(create_error(in), "SUBAGENT_INVALID: created subagent was not found");
  EXPECT_EQ(files(), Strings{"empty.md"});
  EXPECT_TRUE(scan().empty());
}

TEST_F(Subagents, CreateWriteFailures) {
  {
    test_files::FileFaults faults;
    faults.fail(FileOp::kRename, EIO, "/subagents/");
    const std::string message = create_error(named("Disk"));
    EXPECT_EQ(message, "write " + (folder() / "disk.md").string());
  }
  EXPECT_TRUE(scan().empty());

  // The folder cannot be made: something else holds its name.
  fs::remove_all(folder());
  test_files::write(folder(), "a file");
  const std::string message = create_error(named("Nowhere"));
  EXPECT_TRUE(message.starts_with("create " + folder().string())) << message;
}

TEST_F(Subagents, UpdateFields) {
  UserSubagentInput in = named("Worker");
  in.model = "a/b";
  in.fallback_models = Strings{"c/d"};
  in.thinking_level = "low";
  in.max_tokens = 10;
  in.body = "Original body.";
  create_ok(in);

  // Without those keys they stay; the body stays too.
  UserSubagentInput touch;
  touch.description = "New words";
  touch.tools = Strings{"write"};
  auto r = update_ok("worker", touch);
  EXPECT_EQ(test_files::read(folder() / "worker.md"),
            "---\nname: worker\ndescription: New words\ntools: [Write]\nmodel: a/b\n"
            "fallbackModels: [c/d]\nthinkingLevel: low\nmaxTokens: 10\n---\n\nOriginal body.\n");
  EXPECT_EQ(r.description, "New words");

  UserSubagentInput clear;
  clear.model = " ";
  clear.thinking_level = "";
  clear.max_tokens = 0;
  clear.fallback_models = Strings{};
  clear.tools = Strings{};
  clear.body = "New body.";
  r = update_ok("worker", clear);
  EXPECT_EQ(test_files::read(folder() / "worker.md"),
            "---\nname: worker\ndescription: New words\ntools: [Read, Glob, Grep]\n---\n\nNew "
            "body.\n");
  EXPECT_FALSE(r.model);

  UserSubagentInput bad_thinking;
  bad_thinking.thinking_level = "low";
  update_ok("worker", bad_thinking);
  bad_thinking.thinking_level = "extreme";  // unknown clears it
  EXPECT_FALSE(update_ok("worker", bad_thinking).thinking_level);

  UserSubagentInput same_slug;
  same_slug.name = "WORKER";
  EXPECT_EQ(update_ok("worker", same_slug).path, (folder() / "worker.md").string());
  EXPECT_EQ(files(), Strings{"worker.md"});
}

TEST_F(Subagents, UpdateRefusals) {
  create_ok(named("Worker"));
  create_ok(named("Other"));
  const std::string before = test_files::read(folder() / "worker.md");

  UserSubagentInput refused;
  refused.model = "nope";
  auto unknown = reg_.update("ghost", refused);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);  // the input is not even looked at

  const auto with = [](auto edit) {
    UserSubagentInput in;
    edit(in);
    return in;
  };
  const std::pair<UserSubagentInput, std::string> cases[] = {
      {with([](UserSubagentInput& in) { in.name = "?!"; }), "SUBAGENT_INVALID: name is required"},
      {with([](UserSubagentInput& in) { in.name = "OTHER"; }),
       "SUBAGENT_INVALID: a subagent named \"other\" already exists"},
      {with([](UserSubagentInput& in) { in.description = " "; }),
       "SUBAGENT_INVALID: description is required"},
      {with([](UserSubagentInput& in) { in.tools = Strings{"fetch"}; }),
       "SUBAGENT_INVALID: grant at least one known tool"},
      {with([](UserSubagentInput& in) { in.model = "a/b\ntools: [Bash]"; }),
       "SUBAGENT_INVALID: `model` must be written as provider/model"},
      {with([](UserSubagentInput& in) { in.fallback_models = Strings{"'a/b'"}; }),
       "SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter"},
      {with([](UserSubagentInput& in) { in.body = std::string(40000, 'x'); }),
       "SUBAGENT_INVALID: document exceeds 32768 bytes"},
      // Results the folder would not list are refused before anything is written.
      {with([](UserSubagentInput& in) { in.body = " \n "; }),
       "SUBAGENT_INVALID: updated subagent would not be listed"},
      {with([](UserSubagentInput& in) { in.description = "|"; }),
       "SUBAGENT_INVALID: updated subagent would not be listed"},
      {with([](UserSubagentInput& in) {
         in.name = "renamed";
         in.body = "";
       }),
       "SUBAGENT_INVALID: updated subagent would not be listed"},
  };
  for (const auto& [in, message] : cases) EXPECT_EQ(update_error("worker", in), message);
  EXPECT_EQ(test_files::read(folder() / "worker.md"), before);
  EXPECT_EQ(files(), (Strings{"other.md", "worker.md"}));
}

TEST_F(Subagents, RenameCarriesTheSwitch) {
  UserSubagentInput in = named("Old Name");
  in.enabled = false;
  create_ok(in);
  UserSubagentInput rename;
  rename.name = "New Name";
  auto r = update_ok("old-name", rename);
  EXPECT_EQ(r.id, "new-name");
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(files(), Strings{"new-name.md"});
  // The old identifier's entry went with the next listing.
  EXPECT_EQ(reopened().state().disabled_ids("subagents", agent_capabilities::CapabilityLevel::kGlobal),
            Strings{"new-name"});

  UserSubagentInput on;
  on.enabled = true;
  EXPECT_TRUE(update_ok("new-name", on).enabled);
  EXPECT_TRUE(reg_.state().values().empty());

  // A hand-written document under another file name keeps its file until renamed, and a
  // rename never writes over another subagent's file.
  put("checker.md", doc("Reviewer Two"));
  UserSubagentInput to_checker;
  to_checker.name = "checker";
  EXPECT_EQ(update_error("new-name", to_checker),
            "SUBAGENT_INVALID: a subagent named \"checker\" already exists");
  EXPECT_EQ(test_files::read(folder() / "checker.md"), doc("Reviewer Two"));
}

TEST_F(Subagents, FailedDeletesAreErrors) {
  create_ok(named("Keep"));
  {
    test_files::FileFaults faults;
    faults.fail(FileOp::kRemove, EACCES, "keep.md");
    auto r = reg_.remove("keep");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("remove " + (folder() / "keep.md").string()))
        << r.error().message;
  }
  EXPECT_EQ(ids(), Strings{"keep"});

  // A rename whose old document cannot be deleted: the error is answered, the new document
  // is written with the switch carried, and both list.
  ASSERT_TRUE(reg_.set_enabled("keep", false).value());
  {
    test_files::FileFaults faults;
    faults.fail(FileOp::kRemove, EACCES, "keep.md");
    UserSubagentInput rename;
    rename.name = "kept";
    auto r = reg_.update("keep", rename);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("remove " + (folder() / "keep.md").string()));
  }
  auto records = scan();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "keep");
  EXPECT_EQ(records[1].id, "kept");
  EXPECT_FALSE(records[1].enabled);
}

TEST_F(Subagents, UpdateWriteFailureLeavesTheDocument) {
  create_ok(named("Steady"));
  const std::string before = test_files::read(folder() / "steady.md");
  test_files::FileFaults faults;
  faults.fail(FileOp::kWrite, ENOSPC, "/subagents/");
  UserSubagentInput in;
  in.description = "Changed";
  auto r = reg_.update("steady", in);
  ASSERT_FALSE(r);
  // The file system's error as it is, without the "write" wording of a create.
  EXPECT_TRUE(r.error().message.starts_with("save " + (folder() / "steady.md").string()))
      << r.error().message;
  faults.heal();
  EXPECT_EQ(test_files::read(folder() / "steady.md"), before);
}

TEST_F(Subagents, StateSaveFailuresAreReturned) {
  create_ok(named("Saver"));
  test_files::FileFaults faults;
  faults.fail(FileOp::kRename, EIO, ".json");
  EXPECT_FALSE(reg_.set_enabled("saver", false));
  EXPECT_FALSE(reg_.set_builtin_enabled("x", false));
  faults.heal();
  EXPECT_EQ(reopened().find("saver").value()->enabled, true);
}

}  // namespace
