// Capture: this device's synchronisable configuration read into one LocalSnapshot, one
// PortableEntity for every item of every selected domain plus the bytes of the resources they
// point to. The only producer of local entities.
//
// Domains are read, each only when its category is selected, in this order: application,
// providers, mcp, skills, subagents, instructions, projects, plugins, automation, memory. The
// order decides which error a failing capture reports and in which order new logical
// identities are stored; the result is sorted stably by domain, then entity id (byte-wise).
//
// Entities (id / label / requiresApproval, secretBearing, mappingRequired / resources):
//   application   "application" / "Application preferences" / -,-,- / -
//   providers     "provider:<id>" / name / hasSecret, hasSecret, - / -
//   mcp           "mcp:<level>:" stable_id("id", scope key ":" id) / label / yes, has env or
//                 headers, in a project / -
//   skills        "skill:" stable_id("skill", scope key ":" id) / name / yes, -, in a project /
//                 body, then package files
//   subagents     "subagent:<id>" / name / yes, -, - / body
//   instructions  "instructions:global" / "Global instructions" / yes, yes, -
//                 "project-group:<group id>" / group name / -, yes, yes
//                 "instructions:project:<logical id>" / project name / yes, yes, yes
//   projects      "project:<logical id>" / name / yes, -, yes  (a project in no stored group)
//                 "project-group:<group id>" / group name / yes, -, yes
//   plugins       "plugin:<id>" / name / yes, -, -  (installed, not bundled; or an intent)
//   automation    "automation:<task id>" / title / yes, yes, has a workspace folder
//   memory        "memory:<logical id>" / project or group name / -, yes, yes
// The scope key is the logical project id of the item's project, or "global".
//
// Payloads start from each owner's own JSON record, lose what stays on the device (local
// paths, times, enabled and readiness state, OAuth) and gain the portable references (scope
// fields, resource ids). Secrets enter a payload only when asked for: provider API keys
// (`portableApiKey`) with include-secrets; MCP `env` and `headers` values with include-secrets
// and the "credentials" category held as true in a non-empty selection, else only their names
// (`envKeys`, `headerKeys`). Plug-in payloads come from the registry's stored entries, not
// from their copies localised to the display language, so a change of language changes no
// digest. Nothing here logs a payload, an entity or a snapshot: they may hold secrets.
//
// Capture only reads configuration; its one write is the identity table of
// project_identity.h, whose additions stay even when a later domain fails. Every owner's error
// ends the capture unchanged; capture's own text is "skill disappeared while capturing" (no
// code word). A subagent's body comes from the same read of its document as its record, so no
// subagent can go missing between the two.
//
// Locking: the caller holds the application state lock for the whole call.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/capture/project_identity.h"
#include "config_sync/crypto.h"
#include "config_sync/domains.h"
#include "config_sync/records.h"
#include "error.h"
#include "app/state.h"

namespace config_sync::domains::capture_impl {

// The application settings that travel (capture keeps exactly these; apply replaces exactly
// these).
inline constexpr std::array<std::string_view, 23> kPortableApplicationKeys = {
    "theme",
    "language",
    "fontFamily",
    "fontScale",
    "thinkingDisplayMode",
    "enterToSend",
    "largePasteThreshold",
    "defaultProviderId",
    "defaultModelId",
    "defaultMode",
    "infiniteProviderRetry",
    "keybindings",
    "linkOpenTarget",
    "contextUsageDisplay",
    "chatContentMaxWidth",
    "promptEnhancementCustomTemplate",
    "promptEnhancementUserTemplate",
    "promptEnhancementProviderId",
    "promptEnhancementModelId",
    "promptEnhancementThinkingLevel",
    "promptEnhancementFollowSessionThinking",
    "media",
    "speech",
};

using PluginIntents = std::map<std::string, json::Value>;
using Resources = std::map<std::string, std::vector<uint8_t>>;

// One domain's part of a snapshot.
struct DomainCapture {
  std::vector<PortableEntity> entities;
  Resources resources;
};

Result<LocalSnapshot> capture(state::AppState& st, const crypto::Key& key,
                              const CategorySelection& selection, bool include_secrets,
                              const PluginIntents& plugin_intents,
                              const ProjectIdentityOverrides& overrides);

// The same restricted to one domain (still only when its category is selected): what an apply
// needs to decide about one entity, without reading every other owner. The manifest holds that
// domain's entities, sorted.
Result<LocalSnapshot> capture_domain(state::AppState& st, std::string_view domain,
                                     const crypto::Key& key, const CategorySelection& selection,
                                     bool include_secrets, const PluginIntents& plugin_intents,
                                     const ProjectIdentityOverrides& overrides);

// Snapshots of single domains made by capture_domain, by domain name.
using CapturedDomains = std::map<std::string, LocalSnapshot, std::less<>>;

// A whole capture that takes each domain `captured` holds from that snapshot instead of reading
// its owners again, and reads only the other domains. Its result is capture()'s only when each
// of those snapshots came from capture_domain with these same inputs and nothing was written
// since, within the same hold of the state lock (capture's identity writes excepted: they only
// add what a new capture would find stored). Nothing else can tell; the caller must know.
Result<LocalSnapshot> capture_reusing(state::AppState& st, const crypto::Key& key,
                                      const CategorySelection& selection, bool include_secrets,
                                      const PluginIntents& plugin_intents,
                                      const ProjectIdentityOverrides& overrides,
                                      CapturedDomains captured);

// ---- The domain captures, in capture order. Those that need project scopes take the
// resolver of the running capture (which holds the state and the overrides).

Result<PortableEntity> capture_application(state::AppState& st);
Result<std::vector<PortableEntity>> capture_providers(state::AppState& st, bool include_secrets);
Result<std::vector<PortableEntity>> capture_mcp(ProjectIdentities& ids,
                                                const CategorySelection& selection,
                                                bool include_secrets);
Result<DomainCapture> capture_skills(ProjectIdentities& ids, const crypto::Key& key);
Result<DomainCapture> capture_subagents(state::AppState& st, const crypto::Key& key);
Result<std::vector<PortableEntity>> capture_instructions(ProjectIdentities& ids);
Result<std::vector<PortableEntity>> capture_projects(ProjectIdentities& ids);
Result<std::vector<PortableEntity>> capture_plugins(state::AppState& st,
                                                    const PluginIntents& plugin_intents);
Result<std::vector<PortableEntity>> capture_automation(ProjectIdentities& ids);
Result<std::vector<PortableEntity>> capture_memory(ProjectIdentities& ids);

// The payload of an intent for a plug-in not installed here: the portable members the value
// holds (id, name, version, source, description, author, marketplace, autoUpdate), and `id` =
// the key when it has none.
json::Value portable_plugin_payload(std::string_view key, const json::Value& value);

}  // namespace config_sync::domains::capture_impl
