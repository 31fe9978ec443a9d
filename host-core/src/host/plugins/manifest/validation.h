// The contribution check: whether the `contributes` block of a manifest fits the package folder
// it came with and the permissions the manifest asks for.
//
// `validate_contributions` runs the kinds in a fixed order, each only when its key is present:
// settings, globalShortcuts, skills, agentExtensions, providers; then themes, windowAppearance,
// views, mcpServers, services, bus, whose checks are not built yet and are passed over. Within a
// kind the entries are checked in array order. The first failure ends the check and is returned;
// later entries and kinds are not looked at. Every failure is a text beginning
// "PLUGIN_INVALID: "; the errors of safe_join (plugins/install/safe_join.h) and of the OAuth
// rules (plugins/manifest/provider_validation.h) are returned unchanged.
//
// Rules shared by the kinds:
//   * contribution ids (providers and later themes, views, MCP servers, services): 1 to 64
//     bytes, an ASCII letter first, then ASCII letters, digits, '_' or '-';
//   * key ids (setting keys, global shortcut ids): the same, '.' allowed after the first;
//   * permission words are compared exactly, never trimmed or case-folded;
//   * a package path is joined to the root with safe_join, then asked for its metadata with
//     links followed; any failure counts as missing (reported with the kind's own message).
//   * blank means empty after trimming Unicode white space; lengths are UTF-8 bytes.
//
// The check only asks the file system for metadata: it opens, writes and keeps nothing, holds no
// state between calls and takes no lock; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "plugins/manifest/manifest.h"

namespace plugins::validation {

// Success when `contributes` is absent or passes; "PLUGIN_INVALID: contributes must be an
// object" when it is anything but an object; otherwise the first failure of the kinds above.
Status validate_contributions(const std::filesystem::path& package_root,
                              const manifest::PluginManifest& manifest);

// The contribution id rule.
bool is_contrib_id(std::string_view id);
// The key id rule.
bool is_key_id(std::string_view id);

// Success when one of `permissions` equals `word`; else
// "PLUGIN_INVALID: <what> require the <word> permission".
Status require_permission(const std::vector<std::string>& permissions, std::string_view word,
                          std::string_view what);

// The elements of an array value; "PLUGIN_INVALID: <what> must be an array" for anything else.
Result<const json::Value*> array_of(const json::Value& value, std::string_view what);

// True for a text naming a key combination: split at '+', empty pieces dropped; the last piece
// is the key, every other piece a modifier, exactly "Ctrl", "Alt", "Shift" or "Mod" (repeats
// and any order allowed). The key is one ASCII letter or digit, one of the named keys (Tab,
// End, Home, Enter, Space, Comma, Equal, Minus, Slash, Quote, Delete, Insert, PageUp, PageDown,
// Period, Backspace, Backslash, Semicolon, Backquote, BracketLeft, BracketRight, ArrowUp,
// ArrowDown, ArrowLeft, ArrowRight), or a function key "F1".."F12" (the number read as an
// unsigned 8-bit decimal, so "F01" is F1; "F" alone is the letter). A key without modifiers is
// accepted only when it is a function key. Anything but a text is false.
bool is_shortcut_shape(const json::Value& value);

}  // namespace plugins::validation
