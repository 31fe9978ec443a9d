// The SQL text of the version-21 schema.
//
// A new database runs the three creation batches in order inside one transaction. The second
// and third batches (and the to-do table) use IF NOT EXISTS throughout, so schema upgrades run
// the very same text to add those tables to an older file.
//
// Thread safety: constants only.
#pragma once

#include <string_view>

namespace db::schema {

// kv through audit_log (tables, indexes, the full-text table and its triggers). Includes
// kSessionTodo.
extern const std::string_view kCoreBatch;
// session_todo and its unique in-progress index (IF NOT EXISTS).
extern const std::string_view kSessionTodo;
// plan_approvals and its five indexes (IF NOT EXISTS).
extern const std::string_view kPlanApprovalsBatch;
// session_collaboration_links, session_collaboration_messages and their indexes (IF NOT EXISTS).
extern const std::string_view kCollaborationBatch;

}  // namespace db::schema
