#include "plugins/manifest/renderer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "package_fixture.h"

namespace {

namespace mf = plugins::manifest;
using Words = std::vector<std::string>;

const Words kPermitted = {"ui.panel", "renderer.extension"};

Words many(size_t n, const std::string& word = "act") { return Words(n, word); }

struct RendererCase {
  std::string name;
  std::optional<std::string> renderer;
  Words actions;
  Words call_methods;
  Words permissions;
  std::string error;  // empty: passes
};

TEST(ValidateRenderer, Table) {
  const std::vector<RendererCase> cases = {
      // Nothing to check: neither permissions nor the file system are looked at.
      {"none of the keys", std::nullopt, {}, {}, {}, ""},
      {"plain module", "r.js", {"open"}, {"call"}, kPermitted, ""},
      {"mjs in a folder", "sub/m.mjs", {}, {}, kPermitted, ""},
      {"a link inside the package", "inner-link.js", {}, {}, kPermitted, ""},
      // 1: the manifest's own permission, exactly.
      {"no permission",
       "r.js",
       {},
       {},
       {"ui.panel"},
       "PLUGIN_INVALID: renderer modules require the renderer.extension permission"},
      {"permission in another case",
       "r.js",
       {},
       {},
       {"Renderer.Extension", "renderer.extension "},
       "PLUGIN_INVALID: renderer modules require the renderer.extension permission"},
      {"empty renderer without permission",
       "",
       {},
       {},
       {},
       "PLUGIN_INVALID: renderer modules require the renderer.extension permission"},
      {"only actions, no permission",
       std::nullopt,
       {"open"},
       {},
       {},
       "PLUGIN_INVALID: renderer modules require the renderer.extension permission"},
      // 2-5: blank entries before counts, actions before call methods.
      {"blank action",
       "r.js",
       {"open", " \t"},
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.rendererActions entries must be non-empty strings"},
      {"seventeen actions",
       "r.js",
       many(17),
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.rendererActions allows at most 16 entries"},
      {"sixteen actions", "r.js", many(16), {}, kPermitted, ""},
      {"seventeen actions, one blank",
       "r.js",
       [] {
         Words w = many(17);
         w[9] = " ";
         return w;
       }(),
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.rendererActions entries must be non-empty strings"},
      {"too many actions and a blank method",
       "r.js",
       many(17),
       {""},
       kPermitted,
       "PLUGIN_INVALID: manifest.rendererActions allows at most 16 entries"},
      {"blank method",
       "r.js",
       {},
       {"a", ""},
       kPermitted,
       "PLUGIN_INVALID: manifest.rendererCallMethods entries must be non-empty strings"},
      {"thirty-two methods", "r.js", {}, many(32), kPermitted, ""},
      {"thirty-three methods",
       "r.js",
       {},
       many(33),
       kPermitted,
       "PLUGIN_INVALID: manifest.rendererCallMethods allows at most 32 entries"},
      // 6-8: the module's name.
      {"lists without renderer",
       std::nullopt,
       {"open"},
       {},
       kPermitted,
       "PLUGIN_INVALID: renderer whitelists require manifest.renderer"},
      {"empty renderer",
       "",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.renderer must be a non-empty string"},
      {"blank renderer",
       "  ",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.renderer must be a non-empty string"},
      {"upper-case JS",
       "r.JS",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.renderer must be a .js or .mjs module"},
      {"typescript",
       "r.ts",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.renderer must be a .js or .mjs module"},
      {"trailing blank",
       "r.js ",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: manifest.renderer must be a .js or .mjs module"},
      {"leading blank is part of the name", " r.js", {}, {}, kPermitted, ""},
      // 9: safe_join's own errors.
      {"climbing out",
       "../outside.js",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: path traversal is not allowed"},
      {"absolute",
       "/tmp/x.js",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: absolute paths are not allowed"},
      // 11-13: resolution, confinement through links, a regular file.
      {"missing", "gone.js", {}, {}, kPermitted, "PLUGIN_INVALID: renderer entry missing: gone.js"},
      {"dangling link",
       "dangling.js",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: renderer entry missing: dangling.js"},
      {"link out of the package",
       "escape.js",
       {},
       {},
       kPermitted,
       "PLUGIN_INVALID: renderer entry escape.js resolves outside the plugin package"},
      {"folder", "dir.js", {}, {}, kPermitted, "PLUGIN_INVALID: renderer entry missing: dir.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_fixture::Package pkg;
    pkg.file("r.js");
    pkg.file(" r.js");
    pkg.file("sub/m.mjs");
    pkg.folder("dir.js");
    pkg.link("inner-link.js", "sub/m.mjs");
    pkg.link("dangling.js", "nowhere.js");
    test_files::write(pkg.outside() / "outside.js", "//\n");
    pkg.link("escape.js", pkg.outside() / "outside.js");

    const mf::PluginManifest manifest{.renderer = c.renderer,
                                      .renderer_actions = c.actions,
                                      .renderer_call_methods = c.call_methods,
                                      .permissions = c.permissions};
    const auto s = plugins::renderer::validate_renderer(pkg.root(), manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

TEST(ValidateRenderer, RootsAreResolvedBeforeComparing) {
  plugin_fixture::Package pkg;
  pkg.file("r.js");
  const mf::PluginManifest manifest{.renderer = "r.js", .permissions = kPermitted};

  // A root reached through a link resolves to the real folder, and so does its entry.
  const auto link = pkg.outside() / "pkg-link";
  std::filesystem::create_directory_symlink(pkg.root(), link);
  EXPECT_TRUE(plugins::renderer::validate_renderer(link, manifest).has_value());

  const auto gone = plugins::renderer::validate_renderer(pkg.outside() / "gone", manifest);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "PLUGIN_INVALID: plugin package root cannot be resolved");
}

}  // namespace
