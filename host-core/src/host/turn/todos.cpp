#include "turn/todos.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sessions/vocabulary.h"
#include "text/chars.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace todos {

namespace {

using nlohmann::json;

constexpr std::string_view kStatuses[] = {"pending", "in_progress", "completed", "cancelled"};
constexpr std::string_view kPriorities[] = {"high", "medium", "low"};

template <size_t N>
bool one_of(std::string_view v, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (v == w) return true;
  return false;
}

template <size_t N>
std::string joined(const std::string_view (&words)[N]) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

}  // namespace

json TodoSnapshot::to_json() const {
  json items = json::array();
  for (const auto& t : todos)
    items.push_back({{"content", t.content}, {"status", t.status}, {"priority", t.priority}});
  return {{"sessionId", session_id},
          {"todos", std::move(items)},
          {"revision", revision},
          {"updatedAt", updated_at}};
}

Result<NormalizedTodos> normalize_input(const json& args) {
  if (!args.is_object()) return fail_text("TodoWrite arguments must be an object");
  // nlohmann's object keeps its keys sorted, so the first foreign key is the first in order.
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& key = it.key();
    if (key != "todos")
      return fail_text(fmt::format(
          "TodoWrite does not accept the `{}` argument; the owner session and turn come from "
          "the transport",
          key));
  }
  auto list = args.find("todos");
  if (list == args.end()) return fail_text("TodoWrite requires a todos array");
  if (!list->is_array()) return fail_text("TodoWrite.todos must be an array");
  if (list->size() > kMaxItems)
    return fail_text(
        fmt::format("TodoWrite accepts at most {} items, got {}", kMaxItems, list->size()));

  NormalizedTodos out;
  size_t truncated = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    if (!item.is_object()) return fail_text(fmt::format("todos[{}] must be an object", i));
    auto content = item.find("content");
    if (content == item.end() || !content->is_string())
      return fail_text(fmt::format("todos[{}].content must be a string", i));
    std::string_view text = text::trim(content->get_ref<const std::string&>());
    if (text.empty()) return fail_text(fmt::format("todos[{}].content must not be empty", i));
    if (text.find('\0') != std::string_view::npos)
      return fail_text(fmt::format("todos[{}].content must not contain NUL characters", i));
    if (text::char_count(text) > kMaxContentChars) {
      text = text::clip_chars(text, kMaxContentChars);
      ++truncated;
    }
    auto status = item.find("status");
    if (status == item.end() || !status->is_string())
      return fail_text(fmt::format("todos[{}].status must be a string", i));
    if (!one_of(status->get_ref<const std::string&>(), kStatuses))
      return fail_text(fmt::format("todos[{}].status must be one of {}", i, joined(kStatuses)));
    std::string priority = "medium";
    if (auto p = item.find("priority"); p != item.end()) {
      if (!p->is_string() || !one_of(p->get_ref<const std::string&>(), kPriorities))
        return fail_text(
            fmt::format("todos[{}].priority must be one of {}", i, joined(kPriorities)));
      priority = p->get<std::string>();
    }
    out.items.push_back({std::string(text), status->get<std::string>(), std::move(priority)});
  }

  if (truncated)
    out.warnings.push_back(fmt::format("{} item(s) were truncated to {} characters", truncated,
                                       kMaxContentChars));
  bool seen = false, demoted = false;
  for (auto& item : out.items) {
    if (item.status != "in_progress") continue;
    if (seen) {
      item.status = "pending";
      demoted = true;
    }
    seen = true;
  }
  if (demoted)
    out.warnings.push_back("only the first in_progress item is kept; later ones became pending");
  return out;
}

Result<std::variant<TodoSnapshot, Refusal>> replace_for_turn(
    db::Connection& conn, std::string_view session_id, const std::optional<std::string>& turn_id,
    const std::vector<TodoItem>& items) {
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));

  auto refusal = [&]() -> Result<std::optional<Refusal>> {
    auto session = conn.prepare_cached("SELECT mode, deleted_at FROM sessions WHERE id = ?1");
    if (!session) return fail(std::move(session.error()));
    TRY(session->bind_all(session_id));
    auto found = session->step();
    if (!found) return fail(std::move(found.error()));
    if (!*found) return Refusal::kSessionMissing;
    db::RowReader row(*session);
    const std::optional<std::string> mode = row.opt_text(0);
    const std::optional<int64_t> deleted = row.opt_i64(1);
    TRY(row.status());
    if (deleted) return Refusal::kSessionMissing;
    if (sessions::normalize_mode(mode) != "agent") return Refusal::kNotAgentMode;
    if (!turn_id) return Refusal::kNoTurn;

    auto turn = conn.prepare_cached("SELECT status FROM turns WHERE id = ?1 AND session_id = ?2");
    if (!turn) return fail(std::move(turn.error()));
    TRY(turn->bind_all(*turn_id, session_id));
    auto turn_found = turn->step();
    if (!turn_found) return fail(std::move(turn_found.error()));
    if (!*turn_found) return Refusal::kTurnNotRunning;
    auto status = turn->get_text(0);
    if (!status) return fail(std::move(status.error()));
    if (*status != "running") return Refusal::kTurnNotRunning;
    return std::optional<Refusal>();
  }();
  if (!refusal) return fail(std::move(refusal.error()));
  if (*refusal) return **refusal;

  const int64_t now = db::now_ms();
  auto revision = [&]() -> Result<int64_t> {
    auto st = conn.prepare_cached(
        "UPDATE sessions SET todo_revision = todo_revision + 1, todo_updated_at = ?2 WHERE id = "
        "?1 RETURNING todo_revision");
    if (!st) return fail(std::move(st.error()));
    TRY(st->bind_all(session_id, now));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail_text("Query returned no rows");
    auto v = st->get_i64(0);
    if (!v) return fail(std::move(v.error()));
    // Step to the end so the update is complete before the statement goes back to the cache.
    TRY(st->step());
    return *v;
  }();
  if (!revision) return fail(std::move(revision.error()));

  if (auto d = conn.execute_cached("DELETE FROM session_todo WHERE session_id = ?1", session_id);
      !d)
    return fail(std::move(d.error()));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& t = items[i];
    auto ins = conn.execute_cached(
        "INSERT INTO session_todo (session_id, position, content, status, priority, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        session_id, static_cast<int64_t>(i), t.content, t.status, t.priority, now);
    if (!ins) return fail(std::move(ins.error()));
  }
  TRY(tx->commit());
  return TodoSnapshot{.session_id = std::string(session_id),
                      .todos = items,
                      .revision = *revision,
                      .updated_at = now};
}

Result<std::optional<TodoSnapshot>> get(db::Connection& conn, std::string_view session_id) {
  // Both reads inside one transaction, so the list and its revision belong together; it is
  // ended without changes when the guard goes.
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  TodoSnapshot snap;
  snap.session_id = std::string(session_id);
  {
    auto st = conn.prepare_cached(
        "SELECT todo_revision, todo_updated_at FROM sessions WHERE id = ?1 AND deleted_at IS "
        "NULL");
    if (!st) return fail(std::move(st.error()));
    TRY(st->bind_all(session_id));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<TodoSnapshot>();
    auto rev = st->get_i64(0);
    if (!rev) return fail(std::move(rev.error()));
    auto at = st->get_opt_i64(1);
    if (!at) return fail(std::move(at.error()));
    snap.revision = *rev;
    snap.updated_at = at->value_or(0);
  }
  auto st = conn.prepare_cached(
      "SELECT content, status, priority FROM session_todo WHERE session_id = ?1 ORDER BY "
      "position ASC");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    db::RowReader r(*st);
    TodoItem item{.content = r.text(0), .status = r.text(1), .priority = r.text(2)};
    TRY(r.status());
    snap.todos.push_back(std::move(item));
  }
  return std::optional<TodoSnapshot>(std::move(snap));
}

}  // namespace todos
