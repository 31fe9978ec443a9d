// The contribution check: whether the `contributes` block of a manifest fits the package folder
// it came with and the permissions the manifest asks for.
//
// `validate_contributions` runs the kinds in a fixed order, each only when its key is present:
// settings, globalShortcuts, skills, agentExtensions, providers, themes, windowAppearance, views,
// mcpServers, services, bus. Within a kind the entries are checked in array order. The first
// failure ends the check and is returned; later entries and kinds are not looked at. Every
// failure is a text beginning "PLUGIN_INVALID: "; the errors of safe_join
// (plugins/install/safe_join.h), of the OAuth rules (plugins/manifest/provider_validation.h) and
// of validate_mcp_url (plugins/manifest/url_checks.h) are returned unchanged.
//
// Rules shared by the kinds:
//   * contribution ids (providers, themes, views, MCP servers, services): 1 to 64 bytes, an
//     ASCII letter first, then ASCII letters, digits, '_' or '-';
//   * key ids (setting keys, global shortcut ids): the same, '.' allowed after the first;
//   * permission words are compared exactly, never trimmed or case-folded;
//   * a package path is joined to the root with safe_join, then asked for its metadata with
//     links followed; any failure counts as missing (reported with the kind's own message).
//   * blank means empty after trimming Unicode white space; lengths are UTF-8 bytes.
//
// Theme assets are confined more strictly than other package files: a relative asset is
// resolved through its links and must stay inside the resolved package root, must be a regular
// file, and one theme's assets add up to at most 4 MiB. An absolute asset (a system font, say)
// is only required to exist as a regular file.
//
// The check only asks the file system for metadata and canonical paths: it opens, writes and
// keeps nothing, holds no state between calls and takes no lock; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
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

// A theme asset path made comparable, or nothing when it is refused:
//   1. white space around it is removed;
//   2. a "file://" prefix, else a "file:" prefix (either in any ASCII case), is removed and the
//      rest percent-decoded; a '%' without two hex digits after it, decoded bytes that are not
//      UTF-8, and a decoded NUL (the system would see a shorter name than the one checked) are
//      refused. Without a prefix the text is kept as it is, '%' included;
//   3. every '\' becomes '/'; "/C:/..." loses its first slash;
//   4. a path is absolute when it begins with '/' or with a letter, ':' and '/'. A relative
//      path loses one leading "./", must hold no ':', and no part of it may be empty, ".", ".."
//      or "node_modules" (any ASCII case); the empty path is refused;
//   5. no part of any path may be "." or ".." (an absolute path may have empty parts);
//   6. the text after the last '.' of the whole path, in any ASCII case, must be one of png,
//      jpg, jpeg, svg, webp, avif, woff2.
// The result is the path after steps 2 to 4, in its own letter case.
std::optional<std::string> normalize_theme_asset_path(std::string_view asset);

// True when `path` (already normalised) is absolute in the sense above.
bool is_absolute_asset_path(std::string_view path);

// The bus topic rule: 1 to 128 bytes; split at '.' (empty parts kept) into at most 8 parts,
// each an ASCII letter or digit followed by ASCII letters, digits, '_' or '-'. With
// `patterns`, a part may also be "*" anywhere, or "**" as the last part.
bool is_bus_topic(std::string_view topic, bool patterns);

}  // namespace plugins::validation
