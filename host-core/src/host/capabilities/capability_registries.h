// The three capability registries of the application state (skills, subagents, MCP server
// definitions), each built on its enable-state store(s).
#pragma once

#include "capabilities/enable_state.h"
#include "capabilities/mcp/registry.h"
#include "capabilities/skills/registry.h"
#include "capabilities/subagents/registry.h"

