// Handlers of the project, project-group and memory methods: the list of known project folders,
// removing a project with everything attached to it, multi-root project groups with their memory
// and instructions, and per-folder project memory.
//
// Each handler reads its parameters before the state lock ("<key> required", 1002
// INVALID_PARAMS, first missing key in the method's order), then holds the lock for its whole
// body. Error mapping: `projects.list`, `projects.remove` and `project.groups.list` answer
// storage failures as 1000 INTERNAL; `projects.create` answers a refused registration as 1002
// and a row it cannot read back as 1000; the group, group memory, group instructions and
// project memory methods answer every storage refusal or failure as 1002 INVALID_PARAMS with
// its text.
//
// `projects.remove` checks and deletes under one hold of the lock, so a turn or scheduled run
// cannot start between the check and the deletion: it refuses with 1008 CONFLICT while a
// scheduled task bound to the folder has a run in progress, or a session of the project has a
// running turn, before changing anything. It then takes the folder out of its stored group
// (deleting a group of at most one root), disables the folder's scheduled tasks, deletes the
// project's sessions with their side data, the project row and its memory. These steps are not
// one transaction: a failure (1000) leaves the steps before it done.
//
// Thread safety: handlers run on request threads; the state lock serialises their bodies.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

// methods_projects.cpp
HandlerResult projects_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult projects_create(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult projects_remove(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_memory_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_memory_set(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

// methods_project_groups.cpp
HandlerResult project_groups_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_create(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_update(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_rename(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_context(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_memory_get(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_memory_set(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult project_group_instructions_get(const state::SharedStateHandle&, Outgoing&,
                                             nlohmann::json&);
HandlerResult project_group_instructions_set(const state::SharedStateHandle&, Outgoing&,
                                             nlohmann::json&);

}  // namespace rpc::methods
