// Collaboration provenance on a real database and transcript: which appended message receives
// the delivery's provenance object, which claims are refused, and which rewrites of the message
// list are refused.
#include "sessions/collaboration/provenance.h"

#include <gtest/gtest.h>

#include "db/collaboration_messages.h"
#include "fixture.h"
#include "sessions/append.h"
#include "transcripts/read.h"

namespace collab_test {
namespace {

sessions::UiMessage msg(const std::string& id, const std::string& role,
                        const std::string& content) {
  sessions::UiMessage m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.created_at = "2026-01-01T00:00:00.000Z";
  return m;
}

class Provenance : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    session("src");
    session("dst");
    turn("t-delivery", "dst", "running");
    turn("t-plain", "dst", "completed");
    turn("t-elsewhere", "src", "running");
    message({.id = "d1", .status = "running", .turn_id = std::string("t-delivery")});
    message({.id = "d2", .target = "src", .status = "running",
             .turn_id = std::string("t-elsewhere")});
    auto d = session_collaboration::repository::get(db_, "d1");
    ASSERT_TRUE(d && *d);
    origin_ = session_collaboration::repository::origin(**d);
  }
  Result<sessions::UiMessage> prepare(const sessions::UiMessage& m, std::optional<std::string> turn,
                                      const std::string& session = "dst") {
    return session_collaboration::provenance::prepare_append(db_, session, m, turn);
  }
  nlohmann::json origin_;
};

const std::string kOwningTurn =
    "PERMISSION_DENIED: session message provenance requires its owning turn";
const std::string kSteering =
    "PERMISSION_DENIED: steering input does not target its delivery session";
const std::string kMismatch =
    "PERMISSION_DENIED: transcript input does not match its session delivery";

TEST_F(Provenance, PrepareAppend) {
  const nlohmann::json forged = {{"kind", "task"}, {"messageId", "made-up"}};
  auto with = [](sessions::UiMessage m, auto change) {
    change(m);
    return m;
  };
  auto user = msg("u", "user", "hello");
  struct Case {
    std::string name;
    sessions::UiMessage m;
    std::optional<std::string> turn;
    std::string session = "dst";
    std::string error = "";                        // empty: accepted
    std::optional<nlohmann::json> stored = std::nullopt;  // sessionMessage of the result
  };
  const auto sm = [&](auto& m) { m.session_message = forged; };
  std::vector<Case> cases = {
      {"no turn, no claim", user, std::nullopt},
      {"no turn, claim", with(user, sm), std::nullopt, "dst", kOwningTurn},
      {"turn without delivery, claim", with(user, sm), "t-plain", "dst", kOwningTurn},
      {"turn without delivery", user, "t-plain"},
      {"assistant in delivery turn", msg("a", "assistant", "hello"), "t-delivery"},
      {"assistant with claim", with(msg("a", "assistant", "hello"), sm), "t-delivery", "dst",
       kOwningTurn},
      {"tool-call child with claim",
       with(user, [&](auto& m) {
         m.parent_tool_call_id = "c";
         m.session_message = forged;
       }),
       "t-delivery", "dst", kOwningTurn},
      {"tool-call child", with(user, [](auto& m) { m.parent_tool_call_id = "c"; }), "t-delivery"},
      {"delivery input", user, "t-delivery", "dst", "", origin_},
      {"delivery input, forged claim replaced", with(user, sm), "t-delivery", "dst", "", origin_},
      {"one character off", msg("u", "user", "hellO"), "t-delivery", "dst", kMismatch},
      {"with an attachment",
       with(user,
            [](auto& m) {
              m.attachments = std::vector<sessions::MessageAttachment>{{"file", "a", "r"}};
            }),
       "t-delivery", "dst", kMismatch},
      {"empty attachment list",
       with(user, [](auto& m) { m.attachments = std::vector<sessions::MessageAttachment>{}; }),
       "t-delivery", "dst", "", origin_},
      {"steering, any content",
       with(msg("st", "user", "stop"),
            [&](auto& m) {
              m.steering = true;
              m.session_message = forged;
            }),
       "t-delivery"},
      {"steering false is no steering", with(msg("st", "user", "x"), [](auto& m) { m.steering = false; }),
       "t-delivery", "dst", kMismatch},
      {"another session's delivery, steering",
       with(user, [](auto& m) { m.steering = true; }), "t-delivery", "src", kSteering},
      {"another session's delivery", user, "t-delivery", "src", kMismatch},
      {"a delivery turn of another session", msg("u", "user", "hello"), "t-elsewhere", "dst",
       kMismatch},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.m, c.turn, c.session);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->session_message, c.stored) << c.name;
    auto expected = c.m;
    expected.session_message = c.stored;
    EXPECT_EQ(*r, expected) << c.name << ": nothing else changes";
  }
  // The delivery's status plays no part: a settled delivery still marks its input.
  exec("UPDATE session_collaboration_messages SET status = 'completed' WHERE id = 'd1'");
  auto settled = prepare(user, std::string("t-delivery"));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->session_message, origin_);
}

TEST_F(Provenance, TheAppendStoresTheProvenanceInTheTranscript) {
  auto m = msg("u1", "user", "hello");
  m.session_message = nlohmann::json{{"kind", "forged"}, {"extra", 1}};
  ASSERT_TRUE(sessions::append_message(db_, "dst", m, std::string("t-delivery")));
  auto records = transcripts::read_transcript(dir_.path(), "dst");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records->front().meta)["sessionMessage"], origin_) << "replaced, not merged";
}

TEST_F(Provenance, ValidateReplacement) {
  auto delivered = msg("u1", "user", "hello");
  ASSERT_TRUE(sessions::append_message(db_, "dst", delivered, std::string("t-delivery")));
  ASSERT_TRUE(sessions::append_message(db_, "dst", msg("a1", "assistant", "done"), std::nullopt));
  auto kept = delivered;
  kept.session_message = origin_;
  // The same provenance with its members in another order is the same value.
  nlohmann::json reordered = nlohmann::json::parse(origin_.dump());

  auto with = [](sessions::UiMessage m, auto change) {
    change(m);
    return m;
  };
  const std::string kImmutable = "PERMISSION_DENIED: session message provenance is immutable";
  const std::string kForge =
      "PERMISSION_DENIED: cannot forge a session message during transcript rewrite";
  struct Case {
    std::string name;
    std::vector<sessions::UiMessage> list;
    std::string error;
  } cases[] = {
      {"unchanged", {kept, msg("a1", "assistant", "done")}, ""},
      {"empty", {}, ""},
      {"provenance-bearing message left out", {msg("a1", "assistant", "edited")}, ""},
      {"provenance re-sent", {with(kept, [&](auto& m) { m.session_message = reordered; })}, ""},
      {"content changed", {with(kept, [](auto& m) { m.content = "hello!"; })}, kImmutable},
      {"role changed", {with(kept, [](auto& m) { m.role = "assistant"; })}, kImmutable},
      {"provenance dropped", {delivered}, kImmutable},
      {"provenance altered",
       {with(kept, [](auto& m) { (*m.session_message)["sourceTitle"] = "x"; })}, kImmutable},
      {"provenance added to a plain message",
       {kept, with(msg("a1", "assistant", "done"), [&](auto& m) { m.session_message = origin_; })},
       kForge},
      {"provenance on a new id",
       {with(msg("new", "user", "x"), [&](auto& m) { m.session_message = nlohmann::json(nullptr); })},
       kForge},
  };
  for (const auto& c : cases) {
    auto r = session_collaboration::provenance::validate_replacement(db_, "dst", c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace collab_test
