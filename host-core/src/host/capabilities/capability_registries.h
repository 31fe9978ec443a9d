// The three capability registries of the application state, each built on its enable-state
// store(s). Their contents arrive with the capability subsystem.
#pragma once

#include "capabilities/enable_state.h"
#include "capabilities/mcp/registry.h"
#include "capabilities/skills/registry.h"
#include "capabilities/subagents/registry.h"

