#include "turn/turn_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"

namespace {

using turn_queue::QueuedTurn;
using turn_queue::QueuedTurnInput;
using Value = nlohmann::json;

class TurnQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    for (const char* id : {"a", "b", "c"}) {
      auto n = db_.conn.execute(
          "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 't', 1, 1)", id);
      ASSERT_TRUE(n) << n.error().message;
    }
  }

  static QueuedTurnInput input(std::string session, std::string content = "do it") {
    QueuedTurnInput in;
    in.session_id = std::move(session);
    in.principal = "user";
    in.input_hash = "h-" + content;
    in.content = std::move(content);
    in.permission_mode = "ask";
    return in;
  }

  QueuedTurn push_ok(const QueuedTurnInput& in) {
    auto r = turn_queue::push(db_, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : QueuedTurn{};
  }

  std::string push_error(const QueuedTurnInput& in) {
    auto r = turn_queue::push(db_, in);
    EXPECT_FALSE(r) << "pushed " << in.content;
    return r ? std::string() : r.error().message;
  }

  // The contents of the session's queue (or all sessions') in listed order.
  std::vector<std::string> order(std::optional<std::string> session = "a") {
    auto list = turn_queue::list(db_, session);
    EXPECT_TRUE(list) << (list ? "" : list.error().message);
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.content);
    return out;
  }

  int64_t rows() {
    auto n = db_.conn.query_i64("SELECT COUNT(*) FROM turn_queue");
    return n ? *n : -1;
  }

  test_files::TempDir dir_{"velt-turn-queue"};
  db::model::Database db_;
};

TEST_F(TurnQueue, PositionsAreNeverRenumbered) {
  auto one = push_ok(input("a", "1"));
  auto two = push_ok(input("a", "2"));
  auto three = push_ok(input("a", "3"));
  EXPECT_EQ(one.position, 1);
  EXPECT_EQ(two.position, 2);
  EXPECT_EQ(three.position, 3);
  ASSERT_TRUE(*turn_queue::remove(db_, two.id));
  EXPECT_FALSE(*turn_queue::remove(db_, two.id));
  EXPECT_EQ(push_ok(input("a", "4")).position, 4);
  auto listed = turn_queue::list(db_, "a");
  ASSERT_TRUE(listed);
  std::vector<int64_t> positions;
  for (const auto& e : *listed) positions.push_back(e.position);
  EXPECT_EQ(positions, (std::vector<int64_t>{1, 3, 4}));
  // What push answered is what a later read gives.
  EXPECT_EQ(turn_queue::to_json((*listed)[0]), turn_queue::to_json(one));
}

TEST_F(TurnQueue, CapacityCountsPrioritisedEntriesAndRepeatsAnswerFirst) {
  std::vector<QueuedTurn> pushed;
  for (int i = 0; i < 8; ++i) {
    auto in = input("a", std::to_string(i));
    in.idempotency_key = "k" + std::to_string(i);
    pushed.push_back(push_ok(in));
  }
  ASSERT_TRUE(turn_queue::prioritize(db_, pushed[7].id));
  EXPECT_EQ(push_error(input("a", "ninth")), "QUEUE_FULL");

  // A repeat answers the stored entry even on a full queue, and writes nothing.
  auto again = input("a", "0");
  again.idempotency_key = "k0";
  auto repeated = push_ok(again);
  EXPECT_EQ(turn_queue::to_json(repeated), turn_queue::to_json(pushed[0]));
  EXPECT_EQ(rows(), 8);

  // Same key, other input: a conflict, also before the capacity check.
  again.input_hash = "other";
  EXPECT_EQ(push_error(again), "IDEMPOTENCY_CONFLICT");
  // Another principal does not share the key: it is a new entry (refused here for capacity).
  again.principal = "voice";
  EXPECT_EQ(push_error(again), "QUEUE_FULL");
  // Another session has room of its own.
  EXPECT_EQ(push_ok(input("b", "x")).position, 1);
}

TEST_F(TurnQueue, KeysAreScopedByPrincipalAndAbsentKeysNeverMatch) {
  auto in = input("a", "same");
  EXPECT_NE(push_ok(in).id, push_ok(in).id);  // no key: two entries
  in.idempotency_key = "";                    // an empty key is a key
  auto first = push_ok(in);
  EXPECT_EQ(push_ok(in).id, first.id);
  in.principal = "voice";
  EXPECT_NE(push_ok(in).id, first.id);
  EXPECT_EQ(rows(), 4);
}

TEST_F(TurnQueue, IdsAndStoredValues) {
  auto in = input("a");
  in.id = " \t ";
  auto generated = push_ok(in);
  EXPECT_EQ(generated.id.size(), 36u);
  EXPECT_EQ(generated.id[14], '4');
  in.id = " kept as sent ";
  EXPECT_EQ(push_ok(in).id, " kept as sent ");
  // A given id that exists already fails in the database and leaves nothing.
  auto dup = turn_queue::push(db_, in);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(rows(), 2);

  EXPECT_EQ(push_error(input("ghost")), "session not found: ghost");

  auto full = input("b");
  full.attachments = Value::parse(R"([{"kind":"file","name":"a.txt","size":1.0}])");
  full.session_message_id = "sm";
  full.user_message_id = "um";
  full.voice_origin = turn_queue::VoiceOrigin{"call", "op"};
  full.permission_mode = "not a mode";  // stored unchecked
  auto e = push_ok(full);
  auto listed = turn_queue::list(db_, "b");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  Value v = turn_queue::to_json((*listed)[0]);
  EXPECT_EQ(v["attachments"], *full.attachments);
  EXPECT_TRUE(v["attachments"][0]["size"].is_number_float());
  EXPECT_EQ(v["voiceOrigin"], Value::parse(R"({"callId":"call","operationId":"op"})"));
  EXPECT_EQ(v["permissionMode"], "not a mode");
  EXPECT_EQ(v["sessionMessageId"], "sm");
  EXPECT_EQ(v, turn_queue::to_json(e));
  // Absent values are left out, not written as null.
  Value bare = turn_queue::to_json(generated);
  for (const char* key : {"idempotencyKey", "sessionMessageId", "userMessageId", "voiceOrigin",
                          "attachments", "priority"})
    EXPECT_FALSE(bare.contains(key)) << key;
  EXPECT_TRUE(bare["createdAt"].get<std::string>().ends_with("Z"));
}

TEST_F(TurnQueue, VoiceOriginLimits) {
  const std::string b128(128, 'x');
  std::string e64, e65;  // 64 and 65 two-byte characters: 128 and 130 bytes
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  e65 = e64 + "\xC3\xA9";
  struct Case {
    std::string call, op;
    std::optional<std::string> user_message;
    bool ok;
  } cases[] = {
      {b128, "op", "um", true},
      {b128 + "x", "op", "um", false},
      {e64, e64, "um", true},
      {e65, "op", "um", false},
      {"call", b128 + "x", "um", false},
      {" \t", "op", "um", false},
      {"call", "", "um", false},
      {" call ", " op ", "um", true},  // blanks count but are kept
      {"call", "op", std::nullopt, false},
      {"call", "op", "  ", false},
  };
  for (const auto& c : cases) {
    auto in = input("a");
    in.voice_origin = turn_queue::VoiceOrigin{c.call, c.op};
    in.user_message_id = c.user_message;
    auto r = turn_queue::push(db_, in);
    EXPECT_EQ(r.has_value(), c.ok) << c.call.size() << " / " << c.op;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, "INVALID_ARGUMENT: invalid voice-origin queue metadata");
    }
  }
}

TEST_F(TurnQueue, ReadingTheInputRecord) {
  auto read = [](const char* text) {
    auto r = json::read_record<QueuedTurnInput>(Value::parse(text));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(read(R"({"sessionId":"a","principal":"p","inputHash":"h","content":"c",
                     "permissionMode":"ask","extra":1,"attachments":null})"),
            "ok");
  EXPECT_EQ(read(R"({"sessionId":"a","principal":"p","inputHash":"h","content":"c"})"),
            "missing field `permissionMode`");
  EXPECT_EQ(read(R"({"sessionId":"a","principal":"p","inputHash":"h","content":"c",
                     "permissionMode":"ask","voiceOrigin":{"callId":"x","operationId":"y","z":1}})"),
            "unknown field `z`, expected one of `callId`, `operationId`");
  EXPECT_EQ(read(R"({"sessionId":"a","principal":"p","inputHash":"h","content":"c",
                     "permissionMode":"ask","voiceOrigin":{"callId":"x"}})"),
            "missing field `operationId`");
  EXPECT_EQ(read(R"({"sessionId":null,"principal":"p","inputHash":"h","content":"c",
                     "permissionMode":"ask"})"),
            "invalid type: null, expected a string");
}

TEST_F(TurnQueue, PrioritiseAndReorder) {
  std::vector<QueuedTurn> e;
  for (const char* c : {"1", "2", "3", "4"}) e.push_back(push_ok(input("a", c)));
  auto p3 = turn_queue::prioritize(db_, e[2].id);
  ASSERT_TRUE(p3 && *p3);
  EXPECT_EQ((*p3)->priority, 1);
  auto p1 = turn_queue::prioritize(db_, e[0].id);
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((*p1)->priority, 2);
  EXPECT_EQ(order(), (std::vector<std::string>{"3", "1", "2", "4"}));
  auto again = turn_queue::prioritize(db_, e[0].id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "ALREADY_PRIORITIZED");
  auto unknown = turn_queue::prioritize(db_, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  struct Case {
    size_t entry;
    bool down;
    bool moved;
    std::vector<std::string> after;
  } cases[] = {
      {0, true, false, {"3", "1", "2", "4"}},   // prioritised entries do not move
      {1, false, false, {"3", "1", "2", "4"}},  // first non-prioritised entry up
      {3, true, false, {"3", "1", "2", "4"}},   // last entry down
      {1, true, true, {"3", "1", "4", "2"}},    // skips nothing, swaps with 4
      {1, false, true, {"3", "1", "2", "4"}},
  };
  for (const auto& c : cases) {
    auto moved = turn_queue::reorder(db_, e[c.entry].id, c.down);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.moved) << c.entry << (c.down ? " down" : " up");
    EXPECT_EQ(order(), c.after) << c.entry << (c.down ? " down" : " up");
  }
  EXPECT_FALSE(*turn_queue::reorder(db_, "nope", true));
}

TEST_F(TurnQueue, ReorderStepsOverPrioritisedEntries) {
  std::vector<QueuedTurn> e;
  for (const char* c : {"1", "2", "3"}) e.push_back(push_ok(input("a", c)));
  ASSERT_TRUE(turn_queue::prioritize(db_, e[1].id));
  ASSERT_TRUE(*turn_queue::reorder(db_, e[0].id, true));
  EXPECT_EQ(order(), (std::vector<std::string>{"2", "3", "1"}));
  auto listed = turn_queue::list(db_, "a");
  EXPECT_EQ((*listed)[1].position, 1);
  EXPECT_EQ((*listed)[2].position, 3);
}

TEST_F(TurnQueue, ListingAllSessionsAndUnreadableRows) {
  push_ok(input("c", "c1"));
  push_ok(input("a", "a1"));
  push_ok(input("b", "b1"));
  push_ok(input("a", "a2"));
  EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"a1", "a2", "b1", "c1"}));

  // Attachments that no longer parse are left out of the entry.
  ASSERT_TRUE(
      db_.conn.execute("UPDATE turn_queue SET attachments_json = '{broken' WHERE "
                       "content = 'a1'"));
  auto listed = turn_queue::list(db_, "a");
  ASSERT_TRUE(listed);
  EXPECT_FALSE(turn_queue::to_json((*listed)[0]).contains("attachments"));

  // A voice origin that no longer reads fails the read: the entry would lose where it came from.
  ASSERT_TRUE(db_.conn.execute(
      "UPDATE turn_queue SET voice_origin_json = '{\"callId\":\"x\"}' WHERE content = 'b1'"));
  auto all = turn_queue::list(db_, std::nullopt);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message,
            "Conversion error from type Text at index: 13, missing field `operationId` at line 1 "
            "column 14");
  EXPECT_TRUE(turn_queue::list(db_, "a"));
}

}  // namespace
