#include "db/messages.h"

#include "db/time_budget.h"

namespace db::messages {
namespace {

Result<std::vector<SearchRow>> collect(db::Statement& stmt) {
  std::vector<SearchRow> out;
  while (true) {
    ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return out;
    db::RowReader reader(stmt);
    SearchRow r{.message_id = reader.text(0),
                .session_id = reader.text(1),
                .session_title = reader.text(2),
                .role = reader.text(3),
                .created_at = reader.i64(4),
                .snippet = reader.text(5)};
    TRY(reader.status());
    out.push_back(std::move(r));
  }
}

// FTS5's own excerpts of the page's texts, taken from a scratch in-memory index of those texts
// alone, built with the history index's tokenizer. An excerpt depends only on its row's text and
// the phrase's hits in it (no statistic of the whole index counts), so it is the one the history
// index gives, without reading the phrase's entries across the whole history there, which costs
// a few milliseconds per row for a common text. A row the scratch index does not match (none
// should) keeps an empty snippet, as a row missing from the history index would.
Status page_snippets(std::string_view fts_query, const std::vector<std::string>& texts,
                     std::vector<SearchRow>& rows) {
  if (rows.empty()) return {};
  auto scratch = db::Connection::open(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY |
                      SQLITE_OPEN_NOMUTEX);
  if (!scratch) return fail(std::move(scratch.error()).context("open the excerpt index"));
  TRY(scratch->execute_batch(
      "CREATE VIRTUAL TABLE page USING fts5(text, tokenize='trigram'); BEGIN"));
  {
    auto insert = scratch->prepare("INSERT INTO page (rowid, text) VALUES (?1, ?2)");
    if (!insert) return fail(std::move(insert.error()));
    for (size_t i = 0; i < texts.size(); ++i) {
      TRY(insert->bind_all(static_cast<int64_t>(i), texts[i]));
      auto n = insert->run();
      if (!n) return fail(std::move(n.error()));
      insert->reset();
    }
  }
  auto snippet = scratch->prepare(
      "SELECT rowid, snippet(page, 0, '', '', '…', 16) FROM page WHERE page MATCH ?1");
  if (!snippet) return fail(std::move(snippet.error()));
  TRY(snippet->bind(1, fts_query));
  while (true) {
    ASSIGN_OR_RETURN(bool more, snippet->step());
    if (!more) return {};
    ASSIGN_OR_RETURN(int64_t i, snippet->get_i64(0));
    auto text = snippet->get_opt_text(1);
    if (!text) return fail(std::move(text.error()));
    if (i >= 0 && static_cast<size_t>(i) < rows.size()) rows[i].snippet = text->value_or("");
  }
}

// The walk of search_fts: messages newest first along idx_messages_created; an ASCII text is
// decided by its own letters, another is asked of the index. The snippets are taken afterwards,
// for the rows of the page only, so that the time budget covers the walk alone. An interrupted
// walk fails with SQLITE_INTERRUPT.
Result<std::vector<SearchRow>> walk_fts(db::Connection& conn, std::string_view fts_query,
                                        int64_t limit, std::string_view ascii_text) {
  std::vector<SearchRow> rows;
  std::vector<std::string> texts;
  {
    TimeBudget budget(conn, kPageWalkBudget);
    auto stmt = conn.prepare_cached(
        "SELECT m.id, m.session_id, s.title, m.role, m.created_at, m.text "
        "FROM messages m JOIN sessions s ON s.id = m.session_id "
        "WHERE m.text IS NOT NULL AND CASE WHEN length(m.text) = length(CAST(m.text AS BLOB)) "
        "THEN instr(lower(m.text), ?3) > 0 "
        "ELSE EXISTS (SELECT 1 FROM messages_fts "
        "WHERE messages_fts MATCH ?1 AND messages_fts.rowid = m.mid) END "
        "ORDER BY m.created_at DESC LIMIT ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    TRY(stmt->bind_all(fts_query, limit, ascii_text));
    while (true) {
      ASSIGN_OR_RETURN(bool more, stmt->step());
      if (!more) break;
      SearchRow r;
      ASSIGN_OR_RETURN(r.message_id, stmt->get_text(0));
      ASSIGN_OR_RETURN(r.session_id, stmt->get_text(1));
      ASSIGN_OR_RETURN(r.session_title, stmt->get_text(2));
      ASSIGN_OR_RETURN(r.role, stmt->get_text(3));
      ASSIGN_OR_RETURN(r.created_at, stmt->get_i64(4));
      ASSIGN_OR_RETURN(std::string text, stmt->get_text(5));
      rows.push_back(std::move(r));
      texts.push_back(std::move(text));
    }
  }
  TRY(page_snippets(fts_query, texts, rows));
  return rows;
}

}  // namespace

Status insert(db::Connection& conn, const IndexRow& r) {
  auto n = conn.execute_cached(
      "INSERT INTO messages (id, session_id, turn_id, seq, role, tool_name, is_error, text, "
      "created_at, streaming) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      r.id, r.session_id, r.turn_id, r.seq, r.role, r.tool_name, r.is_error, r.text, r.created_at,
      r.streaming);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<bool> indexed_in(db::Connection& conn, std::string_view session_id,
                        std::string_view message_id) {
  auto stmt = conn.prepare_cached("SELECT mid FROM messages WHERE id = ?1 AND session_id = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(message_id, session_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  return *row;
}

Result<std::optional<std::string>> owner(db::Connection& conn, std::string_view message_id) {
  auto stmt = conn.prepare_cached("SELECT session_id FROM messages WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, message_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = stmt->get_text(0);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

Result<std::optional<FirstUserText>> first_user_text(db::Connection& conn,
                                                     std::string_view session_id) {
  auto stmt = conn.prepare_cached(
      "SELECT mid, text FROM messages WHERE session_id = ?1 AND role = 'user' "
      "AND text IS NOT NULL ORDER BY seq ASC LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<FirstUserText>();
  FirstUserText out;
  ASSIGN_OR_RETURN(out.mid, stmt->get_i64(0));
  ASSIGN_OR_RETURN(out.text, stmt->get_text(1));
  return std::optional<FirstUserText>(std::move(out));
}

Status finalize(db::Connection& conn, std::string_view session_id, std::string_view message_id,
                std::optional<std::string_view> text, bool is_error) {
  auto n = conn.execute_cached(
      "UPDATE messages SET text = ?3, is_error = ?4, streaming = 0 "
      "WHERE session_id = ?1 AND id = ?2",
      session_id, message_id, text, is_error);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status set_streaming(db::Connection& conn, std::string_view session_id,
                     std::string_view message_id) {
  auto n = conn.execute_cached(
      "UPDATE messages SET streaming = 1 WHERE session_id = ?1 AND id = ?2", session_id,
      message_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status clear_streaming(db::Connection& conn, std::string_view session_id,
                       std::string_view message_id) {
  auto n =
      conn.execute_cached("UPDATE messages SET streaming = 0 WHERE session_id = ?1 AND id = ?2",
                          session_id, message_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<UnsettledRow>> unsettled_assistant_rows(db::Connection& conn,
                                                           std::string_view session_id) {
  auto stmt = conn.prepare(
      "SELECT id, streaming FROM messages WHERE session_id = ?1 AND role = 'assistant' AND "
      "streaming IS NOT 0 ORDER BY seq");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  std::vector<UnsettledRow> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step.error()));
    if (!*step) break;
    db::RowReader r(*stmt);
    UnsettledRow row{.id = r.text(0), .streaming = r.opt_i64(1)};
    TRY(r.status());
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<StreamingRow>> streaming_row(db::Connection& conn,
                                                  std::string_view session_id,
                                                  std::string_view message_id) {
  auto stmt =
      conn.prepare_cached("SELECT role, streaming FROM messages WHERE id = ?1 AND session_id = ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(message_id, session_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<StreamingRow>();
  db::RowReader r(*stmt);
  StreamingRow out{.role = r.text(0), .streaming = r.opt_i64(1)};
  TRY(r.status());
  return std::optional<StreamingRow>(std::move(out));
}

Status delete_for_session(db::Connection& conn, std::string_view session_id) {
  auto n = conn.execute_cached("DELETE FROM messages WHERE session_id = ?1", session_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<TurnLink>> turn_links(db::Connection& conn, std::string_view session_id) {
  auto stmt = conn.prepare(
      "SELECT m.id, m.turn_id, t.session_id FROM messages m JOIN turns t ON t.id = m.turn_id "
      "WHERE m.session_id = ?1 AND m.turn_id IS NOT NULL");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  std::vector<TurnLink> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    TurnLink link{.message_id = r.text(0), .turn_id = r.text(1), .turn_session_id = r.text(2)};
    TRY(r.status());
    out.push_back(std::move(link));
  }
}

Result<std::optional<std::optional<std::string>>> last_assistant_text(db::Connection& conn,
                                                                      std::string_view turn_id) {
  using Out = std::optional<std::optional<std::string>>;
  auto stmt = conn.prepare(
      "SELECT text FROM messages WHERE turn_id=?1 AND role='assistant' ORDER BY seq DESC LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, turn_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return Out();
  auto text = stmt->get_opt_text(0);
  if (!text) return fail(std::move(text.error()));
  return Out(std::move(*text));
}

Result<int64_t> count_fts_rows(db::Connection& conn, std::string_view fts_query, int64_t cap) {
  auto stmt = conn.prepare_cached(
      "SELECT COUNT(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(fts_query, cap));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return int64_t{0};
  return stmt->get_i64(0);
}

Result<int64_t> count_upper_bound(db::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT coalesce(max(mid), 0) FROM messages");
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  return *row ? stmt->get_i64(0) : Result<int64_t>(0);
}

Result<std::vector<SearchRow>> search_fts(db::Connection& conn, std::string_view fts_query,
                                          int64_t limit,
                                          std::optional<std::string_view> ascii_text) {
  auto dense = ascii_text ? count_fts_rows(conn, fts_query, kDenseFtsRows) : Result<int64_t>(0);
  if (!dense) return fail(std::move(dense.error()));
  if (*dense >= kDenseFtsRows) {
    // Past its budget the walk is cut off (SQLITE_INTERRUPT) and the collecting plan answers.
    auto walked = walk_fts(conn, fts_query, limit, *ascii_text);
    if (walked || walked.error().sqlite_code != SQLITE_INTERRUPT) return walked;
  }
  auto stmt = conn.prepare_cached(
      "WITH hits AS (SELECT m.id, m.mid, m.session_id, s.title, m.role, m.created_at "
      "FROM messages_fts JOIN messages m ON m.mid = messages_fts.rowid "
      "JOIN sessions s ON s.id = m.session_id "
      "WHERE messages_fts MATCH ?1 ORDER BY m.created_at DESC LIMIT ?2) "
      "SELECT hits.id, hits.session_id, hits.title, hits.role, hits.created_at, "
      "(SELECT snippet(messages_fts, 0, '', '', '…', 16) FROM messages_fts "
      "WHERE messages_fts MATCH ?1 AND messages_fts.rowid = hits.mid) "
      "FROM hits");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(fts_query, limit));
  return collect(*stmt);
}

Result<std::vector<SearchRow>> search_like(db::Connection& conn, std::string_view pattern,
                                           int64_t limit) {
  auto stmt = conn.prepare_cached(
      "SELECT m.id, m.session_id, s.title, m.role, m.created_at, substr(m.text, 1, 160) "
      "FROM messages m JOIN sessions s ON s.id = m.session_id "
      "WHERE m.text LIKE '%' || ?1 || '%' ESCAPE '\\' ORDER BY m.created_at DESC LIMIT ?2");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(pattern, limit));
  return collect(*stmt);
}

Result<std::set<std::string>> held_elsewhere(db::Connection& conn, std::string_view session_id,
                                             std::string_view ids_json) {
  auto stmt = conn.prepare_cached(
      "SELECT id FROM messages WHERE session_id <> ?1 AND id IN (SELECT value FROM json_each(?2))");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(session_id, ids_json));
  std::set<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto id = stmt->get_text(0);
    if (!id) return fail(std::move(id.error()));
    out.insert(std::move(*id));
  }
}

Result<bool> settled_anchor(db::Connection& conn, std::string_view session_id,
                            std::string_view message_id) {
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM messages anchor "
      "WHERE anchor.session_id = ?1 AND anchor.id = ?2 "
      "AND NOT EXISTS (SELECT 1 FROM messages m JOIN turns t ON t.id = m.turn_id "
      "WHERE m.session_id = ?1 AND t.status = 'running' AND m.seq <= anchor.seq))");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(session_id, message_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  return stmt->get_bool(0);
}

Result<std::vector<StoredRow>> session_rows(db::Connection& conn, std::string_view session_id) {
  auto stmt = conn.prepare_cached(
      "SELECT mid, id, role, tool_name, is_error, text, created_at, streaming, seq FROM messages "
      "WHERE session_id = ?1 ORDER BY seq");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  std::vector<StoredRow> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    StoredRow v;
    v.mid = r.i64(0);
    v.id = r.text(1);
    v.role = r.text(2);
    v.tool_name = r.opt_text(3);
    v.is_error = r.boolean(4);
    v.text = r.opt_text(5);
    v.created_at = r.i64(6);
    v.streaming = r.opt_i64(7);
    v.seq = r.i64(8);
    TRY(r.status());
    out.push_back(std::move(v));
  }
}

Result<std::vector<std::string>> session_ids(db::Connection& conn, std::string_view session_id) {
  auto stmt = conn.prepare("SELECT id FROM messages WHERE session_id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  return stmt->texts();
}

Result<std::map<std::string, std::string, std::less<>>> indexed_texts(
    db::Connection& conn, std::string_view session_id, std::string_view ids_json) {
  auto stmt = conn.prepare_cached(
      "SELECT id, text FROM messages WHERE session_id = ?1 AND text IS NOT NULL "
      "AND id IN (SELECT value FROM json_each(?2))");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(session_id, ids_json));
  std::map<std::string, std::string, std::less<>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    std::string id = r.text(0);
    std::string text = r.text(1);
    TRY(r.status());
    out.emplace(std::move(id), std::move(text));
  }
}

Status park_seqs(db::Connection& conn, std::string_view session_id) {
  auto n = conn.execute_cached("UPDATE messages SET seq = -seq - 1 WHERE session_id = ?1",
                               session_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status delete_row(db::Connection& conn, int64_t mid) {
  auto n = conn.execute_cached("DELETE FROM messages WHERE mid = ?1", mid);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status place_row(db::Connection& conn, int64_t mid, int64_t seq,
                 std::optional<std::string_view> turn_id) {
  auto n = conn.execute_cached("UPDATE messages SET seq = ?2, turn_id = ?3 WHERE mid = ?1", mid,
                               seq, turn_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace db::messages
