#include "rpc/method_table.h"

#include <string>
#include <unordered_map>

#include "rpc/methods_agents.h"
#include "rpc/methods_app.h"
#include "rpc/methods_artifacts.h"
#include "rpc/methods_discover.h"
#include "rpc/methods_mcp.h"
#include "rpc/methods_plugins.h"
#include "rpc/methods_notifications.h"
#include "rpc/methods_plans.h"
#include "rpc/methods_plugin_sessions.h"
#include "rpc/methods_plugin_usage.h"
#include "rpc/methods_projects.h"
#include "rpc/methods_providers.h"
#include "rpc/methods_search.h"
#include "rpc/methods_secrets.h"
#include "rpc/methods_sessions.h"
#include "rpc/methods_tool_control.h"
#include "rpc/plugin_tools.h"
#include "rpc/tool_pipeline.h"
#include "rpc/methods_turns.h"
#include "rpc/methods_skills.h"
#include "rpc/methods_workspace.h"

namespace rpc {

namespace {

const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> methods = {
      {"rpc.discover", methods::rpc_discover},
      {"app.health", methods::app_health},
      {"app.getVersion", methods::app_get_version},
      {"app.getOnboarding", methods::app_get_onboarding},
      {"settings.get", methods::settings_get},
      {"settings.set", methods::settings_set},
      {"commandShells.list", methods::command_shells_list},
      {"keyboard.setGlobalShortcut", methods::keyboard_set_global_shortcut},
      {"network.configureSystemProxyRelay", methods::network_configure_system_proxy_relay},
      {"secrets.set", methods::secrets_set},
      {"secrets.delete", methods::secrets_delete},
      {"secrets.has", methods::secrets_has},
      {"secrets.getForRuntime", methods::secrets_get_for_runtime},
      {"audit.append", methods::audit_append},
      {"providers.list", methods::providers_list},
      {"providers.get", methods::providers_get},
      {"providers.create", methods::providers_create},
      {"providers.update", methods::providers_update},
      {"providers.delete", methods::providers_delete},
      {"providers.reorder", methods::providers_reorder},
      {"providers.getSecret", methods::providers_get_secret},
      {"providers.setSecret", methods::providers_set_secret},
      {"providers.listModels", methods::providers_list_models},
      {"providers.cacheModels", methods::providers_cache_models},
      {"providers.testConnection", methods::providers_test_connection},
      {"skills.list", methods::skills_list},
      {"skills.active", methods::skills_active},
      {"skills.read", methods::skills_read},
      {"skills.create", methods::skills_create},
      {"skills.import", methods::skills_import},
      {"skills.update", methods::skills_update},
      {"skills.remove", methods::skills_remove},
      {"skills.setEnabled", methods::skills_set_enabled},
      {"skills.setScope", methods::skills_set_scope},
      {"skills.transfer", methods::skills_transfer},
      // Subagents
      {"agents.list", methods::agents_list},
      {"agents.active", methods::agents_active},
      {"agents.read", methods::agents_read},
      {"agents.create", methods::agents_create},
      {"agents.update", methods::agents_update},
      {"agents.remove", methods::agents_remove},
      {"agents.setEnabled", methods::agents_set_enabled},
      {"agents.setScope", methods::agents_set_scope},
      {"agents.disabledBuiltins", methods::agents_disabled_builtins},
      {"agents.setBuiltinEnabled", methods::agents_set_builtin_enabled},
      // Sessions
      {"session.create", methods::session_create},
      {"session.get", methods::session_get},
      {"session.list", methods::session_list},
      {"session.configure", methods::session_configure},
      {"session.delete", methods::session_delete},
      {"session.rename", methods::session_rename},
      {"session.fork", methods::session_fork},
      {"session.moveProject", methods::session_move_project},
      {"session.import", methods::session_import},
      {"session.appendMessage", methods::session_append_message},
      {"session.appendCompaction", methods::session_append_compaction},
      {"session.replaceMessages", methods::session_replace_messages},
      {"session.truncateFrom", methods::session_truncate_from},
      {"session.saveRevision", methods::session_save_revision},
      {"session.saveActiveRevision", methods::session_save_active_revision},
      {"session.listRevisions", methods::session_list_revisions},
      {"session.activateRevision", methods::session_activate_revision},
      {"session.saveInflightMessage", methods::session_save_inflight_message},
      {"session.recoverInflightMessages", methods::session_recover_inflight_messages},
      {"session.getScratchPath", methods::session_get_scratch_path},
      // Turns, usage and the turn queue
      {"session.beginTurn", methods::session_begin_turn},
      {"session.endTurn", methods::session_end_turn},
      {"session.recordUsage", methods::session_record_usage},
      {"session.queuePush", methods::session_queue_push},
      {"session.queueList", methods::session_queue_list},
      {"session.queueRemove", methods::session_queue_remove},
      {"session.queueReorder", methods::session_queue_reorder},
      {"session.queuePrioritize", methods::session_queue_prioritize},
      {"stats.getTokenUsageHistory", methods::stats_get_token_usage_history},
      // Workspace, projects, project groups and project memory
      {"workspace.get", methods::workspace_get},
      {"workspace.set", methods::workspace_set},
      {"workspace.clear", methods::workspace_clear},
      {"projects.list", methods::projects_list},
      {"projects.create", methods::projects_create},
      {"projects.remove", methods::projects_remove},
      {"project.groups.list", methods::project_groups_list},
      {"project.group.create", methods::project_group_create},
      {"project.group.update", methods::project_group_update},
      {"project.group.rename", methods::project_group_rename},
      {"project.group.context", methods::project_group_context},
      {"project.group.memory.get", methods::project_group_memory_get},
      {"project.group.memory.set", methods::project_group_memory_set},
      {"project.group.instructions.get", methods::project_group_instructions_get},
      {"project.group.instructions.set", methods::project_group_instructions_set},
      {"project.memory.get", methods::project_memory_get},
      {"project.memory.set", methods::project_memory_set},
      // MCP servers
      {"mcp.list", methods::mcp_list},
      {"mcp.active", methods::mcp_active},
      {"mcp.upsert", methods::mcp_upsert},
      {"mcp.remove", methods::mcp_remove},
      {"mcp.setEnabled", methods::mcp_set_enabled},
      {"mcp.setScope", methods::mcp_set_scope},
      {"mcp.transfer", methods::mcp_transfer},
      // Notifications, search, artifacts and plug-in usage
      {"notification.list", methods::notification_list},
      {"notification.markRead", methods::notification_mark_read},
      {"notification.markAllRead", methods::notification_mark_all_read},
      {"notification.clear", methods::notification_clear},
      {"search.sessions", methods::search_sessions},
      {"search.query", methods::search_query},
      {"search.context", methods::search_context},
      {"artifacts.list", methods::artifacts_list},
      // Plans
      {"plans.enter", methods::plans_enter},
      {"plans.submit", methods::plans_submit},
      {"plans.pending", methods::plans_pending},
      {"plans.resolve", methods::plans_resolve},
      {"plans.queuedExecutions", methods::plans_queued_executions},
      {"plans.claimExecution", methods::plans_claim_execution},
      {"plans.finishExecution", methods::plans_finish_execution},
      {"plans.abort", methods::plans_abort},
      {"plugin.usage.listTurns", methods::plugin_usage_list_turns},
      // Installed plug-ins and the marketplace
      {"plugins.list", methods::plugins_list},
      {"plugins.enable", methods::plugins_enable},
      {"plugins.disable", methods::plugins_disable},
      {"plugins.uninstall", methods::plugins_uninstall},
      {"plugins.installFromPath", methods::plugins_install_from_path},
      {"plugins.installFromPackage", methods::plugins_install_from_package},
      {"plugins.loadDev", methods::plugins_load_dev},
      {"plugins.setScope", methods::plugins_set_scope},
      {"plugins.setAutoUpdate", methods::plugins_set_auto_update},
      {"plugins.setLocale", methods::plugins_set_locale},
      {"plugins.getPermissions", methods::plugins_get_permissions},
      {"plugins.grantPermissions", methods::plugins_grant_permissions},
      {"plugins.revokePermissions", methods::plugins_revoke_permissions},
      {"market.refresh", methods::market_refresh},
      {"market.search", methods::market_search},
      {"market.getDetail", methods::market_get_detail},
      {"market.install", methods::market_install},
      {"market.cancelInstall", methods::market_cancel_install},
      {"market.checkUpdates", methods::market_check_updates},
      {"market.applyUpdates", methods::market_apply_updates},
      // Plug-in sessions
      {"plugin.session.import", methods::plugin_session_import},
      {"plugin.session.importBatch", methods::plugin_session_import_batch},
      {"plugin.session.list", methods::plugin_session_list},
      {"plugin.session.get", methods::plugin_session_get},
      {"plugin.session.listMessages", methods::plugin_session_list_messages},
      {"plugin.session.rename", methods::plugin_session_rename},
      {"plugin.session.delete", methods::plugin_session_delete},
      // Permissions, checklist, review and tool control
      {"permissions.evaluate", methods::permissions_evaluate},
      {"permissions.pending", methods::permissions_pending},
      {"permissions.resolve", methods::permissions_resolve},
      {"permissions.listSessionGrants", methods::permissions_list_session_grants},
      {"permissions.clearSessionGrants", methods::permissions_clear_session_grants},
      {"todos.get", methods::todos_get},
      {"review.rollback", methods::review_rollback},
      {"tools.list", methods::tools_list},
      {"tools.abort", methods::tools_abort},
      // Tool calls and the desktop's answers for the tools it runs itself
      {"tools.execute", tools_execute},
      {"plugins.resolveExecution", methods::plugins_resolve_execution},
  };
  return methods;
}

}  // namespace

Handler find_method(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace rpc
