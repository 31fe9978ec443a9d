// What the registry derives from an accepted manifest for a plug-in's summary: its capability
// words and setting definitions; the permissions an install or update asks for beyond those
// already granted; and the plug-in id made safe as a file or folder name.
//
// All four are pure: they read their arguments, touch no file, never fail, and are safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest/manifest.h"
#include "plugins/model/summary.h"

namespace plugins::permissions {

// The capability words, each at most once, in this fixed order:
//   "panel"       when `ui` has a `panel`;
//   "rendererUi"  when `renderer` is given (the empty text included);
//   then, when `contributes` is an object, for each of these keys whose value is a non-empty
//   array: commands -> "commands", views -> "views", agentExtensions -> "agentExtension",
//   providers -> "providers", agentTools -> "tools", skills -> "skills", themes -> "themes",
//   mcpServers -> "mcp", services -> "services";
//   "bus"         last, when `contributes.bus` is an object whose `publish` or `subscribe` is a
//                 non-empty array.
// Array elements are not looked at.
std::vector<std::string> derive_capabilities(const manifest::PluginManifest& manifest);

// One definition per element of `contributes.settings` (when that is an array; else none), in
// order. An element is dropped unless it is an object with text `key`, `title` and `type`.
// `description` and `command` are kept when texts; `default` whenever the key is present (null
// included); `enum` options are the elements that are objects with a text `label` and a
// `value` key of any kind (null included); `scope` is always "plugin". Texts are copied as
// written; validation of the values is the contribution check's job.
std::vector<model::PluginSettingDefinition> derive_settings(
    const manifest::PluginManifest& manifest);

// Each character that is not an ASCII letter, an ASCII digit, '-' or '.' becomes one '_' (a
// character outside ASCII, or an ill-formed UTF-8 unit, counts as one character). Nothing else
// changes, so "." and ".." come out as they went in: callers that build folder names refuse
// those ids first.
std::string sanitize_id(std::string_view id);

// The requested words that equal no held word (byte for byte), in requested order, repeats kept.
std::vector<std::string> permission_diff(const std::vector<std::string>& requested,
                                         const std::vector<std::string>& held);

}  // namespace plugins::permissions
