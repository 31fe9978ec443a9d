// Themes, window appearance, views, MCP servers, services and bus: the contribution kinds that
// change the look of the application or start and reach processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_fixture.h"
#include "plugins/manifest/acceptance.h"
#include "plugins/manifest/validation.h"

namespace {

namespace mf = plugins::manifest;
namespace v = plugins::validation;
using json::Value;
using Words = std::vector<std::string>;

const Words kAll = {"ui.theme",          "ui.window.appearance", "ui.view",     "mcp.server.local",
                    "mcp.server.remote", "background.service",   "bus.publish", "bus.subscribe"};

constexpr uintmax_t k2MiB = 2 * 1024 * 1024;

struct Case {
  std::string name;
  std::string contributes;  // JSON text of the whole block
  Words permissions;
  std::string error;  // empty: passes
};

// The package the kinds are checked against. The temporary folder around the root stands for
// "outside the package".
class KindsPackage : public plugin_fixture::Package {
 public:
  KindsPackage() {
    file("styles/Theme.CSS", "body{}");
    file("themes/a.css", "body{}");
    file("img/a.png", "png");
    file("img/b.PNG", "png");
    file("fonts/a.woff2", "woff");
    folder("img/dir.png");
    test_files::write(outside() / "outside.png", "png");
    link("img/out.png", outside() / "outside.png");
    link("img/inner.png", "a.png");  // a link that stays inside
    test_files::write(outside() / "font.woff2", "woff");
    for (const char* big : {"big/1.png", "big/2.png", "big/3.png"}) {
      file(big, "");
      std::filesystem::resize_file(root() / big, k2MiB);
    }
    file("big/one-more-byte.png", "x");
    file("views/panel.html", "<p>");
    folder("views/dir");
    file("bin/server", "#!/bin/sh\n");
  }
  // The absolute path of a file outside the package, as a manifest would write it.
  std::string outside_file(const std::string& name) const { return (outside() / name).string(); }
};

void run_cases(const KindsPackage& pkg, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.contributes);
    const mf::PluginManifest manifest{.permissions = c.permissions,
                                      .contributes = Value::parse(c.contributes)};
    const auto s = v::validate_contributions(pkg.root(), manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

std::string themes(const std::string& entries) { return R"({"themes":[)" + entries + "]}"; }
// One theme "t" with the given assets (a JSON array text).
std::string assets(const std::string& list) {
  return themes(R"({"id":"t","label":"T","path":"themes/a.css","assets":)" + list + "}");
}
std::string views(const std::string& entries) { return R"({"views":[)" + entries + "]}"; }
std::string servers(const std::string& entries) { return R"({"mcpServers":[)" + entries + "]}"; }
std::string appearance(const std::string& object) {
  return R"({"windowAppearance":)" + object + "}";
}
std::string radius(const std::string& literal) {
  return appearance(R"({"cornerRadius":)" + literal + "}");
}

const std::string kWhitelist =
    " must be a package-relative or absolute image or font path on the whitelist";

TEST(ThemeAssetPath, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"fonts/a.woff2", "fonts/a.woff2"},
      {"./fonts/a.woff2", "fonts/a.woff2"},
      {" \timg/A.PNG\n", "img/A.PNG"},
      {"img\\a.svg", "img/a.svg"},
      {"file:img%2Fa.png", "img/a.png"},
      {"FILE:img%2fa.png", "img/a.png"},
      {"file:./a.png", "a.png"},
      {"file:caf%C3%A9.webp", "caf\xC3\xA9.webp"},
      {"file:///Library/Fonts/a.woff2", "/Library/Fonts/a.woff2"},
      {"File://C:/Fonts/a.woff2", "C:/Fonts/a.woff2"},
      {"C:\\Fonts\\a.woff2", "C:/Fonts/a.woff2"},
      {"/C:/Fonts/a.woff2", "C:/Fonts/a.woff2"},
      {"//server/share/a.png", "//server/share/a.png"},  // empty parts: absolute only
      {"img/100%.png", "img/100%.png"},                  // no prefix: '%' is a plain character
      {"a.AVIF", "a.AVIF"},
      {"a.jpeg", "a.jpeg"},
      {"b.JPG", "b.JPG"},
      {"png", "png"},  // no dot: the whole path is the extension
  };
  for (const auto& [asset, normalized] : accepted) {
    EXPECT_EQ(v::normalize_theme_asset_path(asset), normalized) << asset;
  }
  const std::vector<std::string> refused = {
      "",
      "   ",
      "./",
      "././a.png",
      "img/../a.png",
      "img//a.png",
      "img/a.png/",
      "node_modules/x/a.png",
      "NODE_MODULES/a.png",
      "img/Node_Modules/a.png",
      "a:b.png",
      "img/a.gif",
      "img/a.css",
      "img/a.png.txt",
      "/abs/./a.png",
      "/abs/../a.png",
      "C:/../a.png",
      "file:a%zz.png",
      "file:a%2.png",
      "file:a%.png",
      "file:a.png%",
      "file:%FF.png",       // not UTF-8 once decoded
      "file:%2E%2E/a.png",  // ".." once decoded
      "file:a%00.png",      // a NUL would cut the name the system sees
      "file:///abs/a.woff2%00.png",
      std::string("a\0.png", 6),
  };
  for (const auto& asset : refused) {
    EXPECT_EQ(v::normalize_theme_asset_path(asset), std::nullopt) << asset;
  }
}

TEST(ThemeContributions, Themes) {
  KindsPackage pkg;
  const std::string outside_font = pkg.outside_file("font.woff2");
  run_cases(
      pkg,
      {
          {"well formed",
           themes(R"({"id":"t1","label":"T","path":"styles/Theme.CSS","base":"dark",
                  "assets":["img/a.png"," fonts/a.woff2","file:img%2Fb.PNG","img/inner.png"]},
                 {"id":"t-2","label":"T2","path":"themes/a.css","base":5,"assets":["img/a.png"]},
                 {"id":"t3","label":"T3","path":"./themes\\a.css","base":"light","assets":[]})"),
           {"ui.theme"},
           ""},
          {"empty needs no permission", R"({"themes":[]})", {}, ""},
          {"permission",
           themes(R"({"id":"t"})"),
           {"UI.theme", "ui.theme "},
           "PLUGIN_INVALID: themes require the ui.theme permission"},
          {"not an array", R"({"themes":{}})", kAll,
           "PLUGIN_INVALID: contributes.themes must be an array"},
          {"entry not an object", themes(R"("themes/a.css")"), kAll,
           "PLUGIN_INVALID: contributes.themes entry must be an object"},
          {"id with a dot", themes(R"({"id":"t.1","label":"T","path":"themes/a.css"})"), kAll,
           "PLUGIN_INVALID: theme id is missing or invalid"},
          {"duplicate id", themes(R"({"id":"t","label":"T","path":"themes/a.css"},
                 {"id":"t","label":"T","path":"themes/a.css"})"),
           kAll, "PLUGIN_INVALID: duplicate theme id t"},
          {"blank label", themes(R"({"id":"t","label":" \u3000","path":"themes/a.css"})"), kAll,
           "PLUGIN_INVALID: theme t requires a label"},
          {"path not a text", themes(R"({"id":"t","label":"T","path":["a.css"]})"), kAll,
           "PLUGIN_INVALID: theme t requires a path"},
          {"scss", themes(R"({"id":"t","label":"T","path":"styles/theme.scss"})"), kAll,
           "PLUGIN_INVALID: theme t path must be a .css file"},
          {"no extension", themes(R"({"id":"t","label":"T","path":"css"})"), kAll,
           "PLUGIN_INVALID: theme t path must be a .css file"},
          {"css missing", themes(R"({"id":"t","label":"T","path":"themes/b.css"})"), kAll,
           "PLUGIN_INVALID: theme css missing: themes/b.css"},
          {"css outside", themes(R"({"id":"t","label":"T","path":"../outside.css"})"), kAll,
           "PLUGIN_INVALID: path traversal is not allowed"},
          {"base Dark", themes(R"({"id":"t","label":"T","path":"themes/a.css","base":"Dark"})"),
           kAll, "PLUGIN_INVALID: theme t base Dark is not supported"},
          {"assets null", assets("null"), kAll,
           "PLUGIN_INVALID: contributes.themes.assets must be an array"},
          {"asset not a text", assets(R"(["img/a.png",{"path":"img/b.PNG"}])"), kAll,
           "PLUGIN_INVALID: theme t assets entries must be paths"},
          {"asset off the whitelist", assets(R"(["img/a.gif"])"), kAll,
           "PLUGIN_INVALID: theme t asset img/a.gif" + kWhitelist},
          {"asset named twice", assets(R"(["fonts/a.woff2","./fonts/a.woff2"])"), kAll,
           "PLUGIN_INVALID: theme t declares asset ./fonts/a.woff2 twice"},
          {"same asset in two themes",
           themes(R"({"id":"a","label":"A","path":"themes/a.css","assets":["img/a.png"]},
                 {"id":"b","label":"B","path":"themes/a.css","assets":["./img/a.png"]})"),
           kAll, ""},
          {"linked out of the package", assets(R"(["img/out.png"])"), kAll,
           "PLUGIN_INVALID: theme t asset img/out.png resolves outside the plugin package"},
          {"a folder", assets(R"(["img/dir.png"])"), kAll,
           "PLUGIN_INVALID: theme t asset missing: img/dir.png"},
          {"missing", assets(R"(["img/none.png"])"), kAll,
           "PLUGIN_INVALID: theme t asset missing: img/none.png"},
          // Absolute assets (system fonts) are used where they are, inside the package or not.
          {"absolute outside the package is used unchanged",
           assets(R"([")" + outside_font + R"("])"), kAll, ""},
          {"a file URL of the same file is the same asset",
           assets(R"([")" + outside_font + R"(","file://)" + outside_font + R"("])"), kAll,
           "PLUGIN_INVALID: theme t declares asset file://" + outside_font + " twice"},
          {"absolute not there", assets(R"(["file://)" + outside_font + R"(.woff2"])"), kAll,
           "PLUGIN_INVALID: theme t asset missing: file://" + outside_font + ".woff2"},
          {"absolute missing", assets(R"(["C:\\Fonts\\a.woff2"])"), kAll,
           "PLUGIN_INVALID: theme t asset missing: C:\\Fonts\\a.woff2"},
          // Without the NUL check the system would look at the font, the name checked being a png.
          {"NUL after decoding", assets(R"(["file://)" + outside_font + R"(%00.png"])"), kAll,
           "PLUGIN_INVALID: theme t asset file://" + outside_font + "%00.png" + kWhitelist},
          {"exactly the budget", assets(R"(["big/1.png","big/2.png"])"), kAll, ""},
          {"one byte over", assets(R"(["big/1.png","big/2.png","big/one-more-byte.png"])"), kAll,
           "PLUGIN_INVALID: theme t assets exceed 4194304 bytes"},
          {"three of 2 MiB", assets(R"(["big/1.png","big/2.png","big/3.png","img/none.png"])"),
           kAll, "PLUGIN_INVALID: theme t assets exceed 4194304 bytes"},
          {"the budget is per theme",
           themes(
               R"({"id":"a","label":"A","path":"themes/a.css","assets":["big/1.png","big/2.png"]},
                 {"id":"b","label":"B","path":"themes/a.css","assets":["big/3.png"]})"),
           kAll, ""},
      });
}

// A package whose root is reached through a link: assets are confined to the resolved root,
// not to the text of the path the caller gave.
TEST(ThemeContributions, RootReachedThroughALink) {
  KindsPackage pkg;
  const auto linked_root = pkg.outside() / "linked-pkg";
  std::filesystem::create_directory_symlink(pkg.root(), linked_root);
  const mf::PluginManifest manifest{
      .permissions = {"ui.theme"},
      .contributes = Value::parse(assets(R"(["img/a.png","img/inner.png"])"))};
  const auto ok = v::validate_contributions(linked_root, manifest);
  EXPECT_TRUE(ok.has_value()) << ok.error().message;

  const mf::PluginManifest leaving{.permissions = {"ui.theme"},
                                   .contributes = Value::parse(assets(R"(["img/out.png"])"))};
  const auto s = v::validate_contributions(linked_root, leaving);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "PLUGIN_INVALID: theme t asset img/out.png resolves outside the plugin package");
}

TEST(ThemeContributions, WindowAppearance) {
  KindsPackage pkg;
  const std::string radius_error =
      "PLUGIN_INVALID: contributes.windowAppearance.cornerRadius must be an integer from 0 to 24";
  run_cases(
      pkg,
      {
          {"well formed",
           appearance(R"({"backgroundColor":{"light":"#A0b1C2","dark":"#a0b1c2ff","x":5},
                      "cornerRadius":0})"),
           {"ui.window.appearance"},
           ""},
          {"empty object needs the permission",
           appearance("{}"),
           {"ui.view"},
           "PLUGIN_INVALID: contributes.windowAppearance require the ui.window.appearance "
           "permission"},
          {"not an object", appearance("[]"), kAll,
           "PLUGIN_INVALID: contributes.windowAppearance must be an object"},
          {"null", appearance("null"), kAll,
           "PLUGIN_INVALID: contributes.windowAppearance must be an object"},
          {"colours not an object", appearance(R"({"backgroundColor":"#ffffff"})"), kAll,
           "PLUGIN_INVALID: contributes.windowAppearance.backgroundColor must be an object"},
          {"light a number", appearance(R"({"backgroundColor":{"light":16777215}})"), kAll,
           "PLUGIN_INVALID: windowAppearance.backgroundColor.light must be a string"},
          {"three digits", appearance(R"({"backgroundColor":{"light":"#abc"}})"), kAll,
           "PLUGIN_INVALID: windowAppearance.backgroundColor.light must be #rrggbb or #rrggbbaa"},
          {"no hash", appearance(R"({"backgroundColor":{"light":"a0b1c2"}})"), kAll,
           "PLUGIN_INVALID: windowAppearance.backgroundColor.light must be #rrggbb or #rrggbbaa"},
          {"seven digits", appearance(R"({"backgroundColor":{"dark":"#a0b1c2f"}})"), kAll,
           "PLUGIN_INVALID: windowAppearance.backgroundColor.dark must be #rrggbb or #rrggbbaa"},
          {"not hex, dark after light",
           appearance(R"({"backgroundColor":{"dark":"#GGGGGG","light":"#000000"}})"), kAll,
           "PLUGIN_INVALID: windowAppearance.backgroundColor.dark must be #rrggbb or #rrggbbaa"},
          {"light checked first",
           appearance(R"({"backgroundColor":{"dark":"#GGGGGG","light":null}})"), kAll,
           "PLUGIN_INVALID: windowAppearance.backgroundColor.light must be a string"},
          {"radius 24", radius("24"), kAll, ""},
          {"radius 25", radius("25"), kAll, radius_error},
          {"radius -1", radius("-1"), kAll, radius_error},
          {"radius 12.5", radius("12.5"), kAll, radius_error},
          {"radius 1e1", radius("1e1"), kAll, radius_error},
          {"radius 10.0", radius("10.0"), kAll, radius_error},
          {"radius text", radius(R"("12")"), kAll, radius_error},
          {"radius null", radius("null"), kAll, radius_error},
          {"radius huge", radius("18446744073709551616"), kAll, radius_error},
      });
}

TEST(ThemeContributions, Views) {
  KindsPackage pkg;
  run_cases(
      pkg,
      {
          {"well formed",
           views(R"({"id":"v1","title":"Panel","entry":"views/panel.html"},
                {"id":"v2","title":{"en":" ","zh-CN":"\u9762\u677f"},"entry":"views/dir"})"),
           {"ui.view"},
           ""},
          {"empty needs no permission", R"({"views":[]})", {}, ""},
          {"permission",
           views(R"({"id":"v"})"),
           {"ui.theme"},
           "PLUGIN_INVALID: views require the ui.view permission"},
          {"not an array", R"({"views":"views/panel.html"})", kAll,
           "PLUGIN_INVALID: contributes.views must be an array"},
          {"entry not an object", views("1"), kAll,
           "PLUGIN_INVALID: contributes.views entry must be an object"},
          {"id invalid", views(R"({"id":"9v","title":"P","entry":"views/panel.html"})"), kAll,
           "PLUGIN_INVALID: view id is missing or invalid"},
          {"duplicate id", views(R"({"id":"v","title":"P","entry":"views/panel.html"},{"id":"v"})"),
           kAll, "PLUGIN_INVALID: duplicate view id v"},
          {"title missing", views(R"({"id":"v","entry":"views/panel.html"})"), kAll,
           "PLUGIN_INVALID: view v requires a title"},
          {"title blank", views(R"({"id":"v","title":" \t","entry":"views/panel.html"})"), kAll,
           "PLUGIN_INVALID: view v requires a title"},
          {"title of blanks",
           views(R"({"id":"v","title":{"en":" ","fr":"\u00a0"},"entry":"views/panel.html"})"), kAll,
           "PLUGIN_INVALID: view v requires a title"},
          {"title empty object", views(R"({"id":"v","title":{},"entry":"views/panel.html"})"), kAll,
           "PLUGIN_INVALID: view v requires a title"},
          {"title of non-texts",
           views(R"({"id":"v","title":{"en":5,"fr":["P"]},"entry":"views/panel.html"})"), kAll,
           "PLUGIN_INVALID: view v requires a title"},
          {"entry missing", views(R"({"id":"v","title":"P"})"), kAll,
           "PLUGIN_INVALID: view v requires an entry"},
          {"entry blank", views(R"({"id":"v","title":"P","entry":"  "})"), kAll,
           "PLUGIN_INVALID: view v requires an entry"},
          {"entry not there", views(R"({"id":"v","title":"P","entry":"views/none.html"})"), kAll,
           "PLUGIN_INVALID: view entry missing: views/none.html"},
          {"entry absolute", views(R"({"id":"v","title":"P","entry":"/etc/hosts"})"), kAll,
           "PLUGIN_INVALID: absolute paths are not allowed"},
      });
}

TEST(McpServerContributions, Servers) {
  KindsPackage pkg;
  run_cases(
      pkg,
      {
          {"well formed",
           servers(R"({"id":"local","transport":"stdio","command":"node","args":["a"],"env":5},
                  {"id":"name","transport":"stdio","command":" my-server_2.1+x "},
                  {"id":"pkg","transport":"stdio","command":" ./bin/server "},
                  {"id":"pkg2","transport":"stdio","command":"bin\\server","args":[]},
                  {"id":"rem","transport":"http","url":"http://localhost:3000/mcp",
                   "headers":{"A":"b"}})"),
           {"mcp.server.local", "mcp.server.remote"},
           ""},
          {"no servers, no permission", R"({"mcpServers":[]})", {}, ""},
          {"an http server needs only the remote permission",
           servers(R"({"id":"rem","transport":"http","url":"https://mcp.example.com/x"})"),
           {"mcp.server.remote"},
           ""},
          {"stdio without its permission, even without a command",
           servers(R"({"id":"s","transport":"stdio"})"),
           {"mcp.server.remote"},
           "PLUGIN_INVALID: stdio mcp servers require the mcp.server.local permission"},
          {"http without its permission",
           servers(R"({"id":"r","transport":"http","url":"https://mcp.example.com"})"),
           {"mcp.server.local"},
           "PLUGIN_INVALID: remote mcp servers require the mcp.server.remote permission"},
          {"not an array", R"({"mcpServers":{"id":"s"}})", kAll,
           "PLUGIN_INVALID: contributes.mcpServers must be an array"},
          {"entry not an object", servers(R"("node")"), kAll,
           "PLUGIN_INVALID: contributes.mcpServers entry must be an object"},
          {"id invalid", servers(R"({"id":"my server","transport":"stdio","command":"node"})"),
           kAll, "PLUGIN_INVALID: mcp server id is missing or invalid"},
          {"duplicate id", servers(R"({"id":"s","transport":"stdio","command":"node"},{"id":"s"})"),
           kAll, "PLUGIN_INVALID: duplicate mcp server id s"},
          {"transport HTTP", servers(R"({"id":"s","transport":"HTTP","url":"http://a.test"})"),
           kAll, "PLUGIN_INVALID: mcp server s transport must be stdio or http"},
          {"transport https", servers(R"({"id":"s","transport":"https"})"), kAll,
           "PLUGIN_INVALID: mcp server s transport must be stdio or http"},
          {"transport missing", servers(R"({"id":"s","command":"node"})"), kAll,
           "PLUGIN_INVALID: mcp server s transport must be stdio or http"},
          {"stdio url null",
           servers(R"({"id":"s","transport":"stdio","command":"node","url":null})"), kAll,
           "PLUGIN_INVALID: mcp server s must not set url or headers"},
          {"stdio headers", servers(R"({"id":"s","transport":"stdio","headers":{}})"), kAll,
           "PLUGIN_INVALID: mcp server s must not set url or headers"},
          {"command missing", servers(R"({"id":"s","transport":"stdio"})"), kAll,
           "PLUGIN_INVALID: mcp server s requires command"},
          {"command blank", servers(R"({"id":"s","transport":"stdio","command":" "})"), kAll,
           "PLUGIN_INVALID: mcp server s requires command"},
          {"command with a blank", servers(R"({"id":"s","transport":"stdio","command":"my tool"})"),
           kAll, "PLUGIN_INVALID: mcp server s command is not an executable name"},
          {"command with a shell separator",
           servers(R"({"id":"s","transport":"stdio","command":"npx;rm"})"), kAll,
           "PLUGIN_INVALID: mcp server s command is not an executable name"},
          {"command absolute",
           servers(R"({"id":"s","transport":"stdio","command":"/usr/bin/node"})"), kAll,
           "PLUGIN_INVALID: absolute paths are not allowed"},
          {"command climbing out",
           servers(R"({"id":"s","transport":"stdio","command":"bin/../../x"})"), kAll,
           "PLUGIN_INVALID: path traversal is not allowed"},
          {"command file missing",
           servers(R"({"id":"s","transport":"stdio","command":" bin/none "})"), kAll,
           "PLUGIN_INVALID: mcp server s command missing: bin/none"},
          {"args not an array",
           servers(R"({"id":"s","transport":"stdio","command":"node","args":"a"})"), kAll,
           "PLUGIN_INVALID: mcp server args must be an array"},
          {"args not all texts",
           servers(R"({"id":"s","transport":"stdio","command":"node","args":["a",1]})"), kAll,
           "PLUGIN_INVALID: mcp server s args must be strings"},
          {"http with command",
           servers(R"({"id":"r","transport":"http","command":"node","url":"http://a.test"})"), kAll,
           "PLUGIN_INVALID: mcp server r must not set command, args or env"},
          {"http with args null", servers(R"({"id":"r","transport":"http","args":null})"), kAll,
           "PLUGIN_INVALID: mcp server r must not set command, args or env"},
          {"http with env only",
           servers(R"({"id":"r","transport":"http","env":{},"url":"http://a.test"})"), kAll,
           "PLUGIN_INVALID: mcp server r must not set command, args or env"},
          {"http url missing", servers(R"({"id":"r","transport":"http"})"), kAll,
           "PLUGIN_INVALID: mcp server r requires url"},
          {"http url a number", servers(R"({"id":"r","transport":"http","url":80})"), kAll,
           "PLUGIN_INVALID: mcp server r requires url"},
          {"http url scheme", servers(R"({"id":"r","transport":"http","url":"ws://a.test"})"), kAll,
           "PLUGIN_INVALID: mcp server r url must use http or https"},
          {"http url credentials",
           servers(R"({"id":"r","transport":"http","url":"http://me:pw@localhost:3000/mcp"})"),
           kAll, "PLUGIN_INVALID: mcp server r url must not embed credentials"},
      });
}

TEST(McpServerContributions, ServicesAndBus) {
  KindsPackage pkg;
  run_cases(pkg,
            {
                {"services",
                 R"({"services":[{"id":"s1"},{"id":"s-2","main":5}]})",
                 {"background.service"},
                 ""},
                {"no services, no permission", R"({"services":[]})", {}, ""},
                {"services permission",
                 R"({"services":[{"id":"s"}]})",
                 {"bus.publish"},
                 "PLUGIN_INVALID: background services require the background.service permission"},
                {"services not an array", R"({"services":{}})", kAll,
                 "PLUGIN_INVALID: contributes.services must be an array"},
                {"service not an object", R"({"services":["s"]})", kAll,
                 "PLUGIN_INVALID: contributes.services entry must be an object"},
                {"service id invalid", R"({"services":[{"id":"s.1"}]})", kAll,
                 "PLUGIN_INVALID: service id is missing or invalid"},
                {"service id missing", R"({"services":[{"name":"s"}]})", kAll,
                 "PLUGIN_INVALID: service id is missing or invalid"},
                {"service id twice", R"({"services":[{"id":"s"},{"id":"t"},{"id":"s"}]})", kAll,
                 "PLUGIN_INVALID: duplicate service id s"},

                {"bus",
                 R"({"bus":{"publish":["chat.message","a-b_c.9x"],"subscribe":["chat.*","**"]}})",
                 {"bus.publish", "bus.subscribe"},
                 ""},
                {"empty bus, no permission", R"({"bus":{}})", {}, ""},
                {"empty lists, no permission", R"({"bus":{"publish":[],"subscribe":[]}})", {}, ""},
                {"bus not an object", R"({"bus":[]})", kAll,
                 "PLUGIN_INVALID: contributes.bus must be an object"},
                {"publish not an array", R"({"bus":{"publish":"chat"}})", kAll,
                 "PLUGIN_INVALID: contributes.bus.publish must be an array"},
                {"subscribe checked as a list before any permission",
                 R"({"bus":{"publish":["chat"],"subscribe":null}})",
                 {},
                 "PLUGIN_INVALID: contributes.bus.subscribe must be an array"},
                {"publish permission",
                 R"({"bus":{"publish":["chat"],"subscribe":["x"]}})",
                 {"bus.subscribe"},
                 "PLUGIN_INVALID: bus publishing require the bus.publish permission"},
                {"subscribe permission",
                 R"({"bus":{"publish":["chat"],"subscribe":["x"]}})",
                 {"bus.publish"},
                 "PLUGIN_INVALID: bus subscriptions require the bus.subscribe permission"},
                {"publish entry not a text", R"({"bus":{"publish":[1]}})", kAll,
                 "PLUGIN_INVALID: bus publish topics must be strings"},
                {"publish wildcard", R"({"bus":{"publish":["chat.*"]}})", kAll,
                 "PLUGIN_INVALID: bus publish topic chat.* is not a valid topic"},
                {"subscribe entry not a text", R"({"bus":{"subscribe":[{"topic":"x"}]}})", kAll,
                 "PLUGIN_INVALID: bus subscribe patterns must be strings"},
                {"subscribe ** not last", R"({"bus":{"subscribe":["**.message"]}})", kAll,
                 "PLUGIN_INVALID: bus subscribe pattern **.message is not valid"},
                {"publish checked before subscribe",
                 R"({"bus":{"subscribe":["**.x"],"publish":["a..b"]}})", kAll,
                 "PLUGIN_INVALID: bus publish topic a..b is not a valid topic"},
            });
}

TEST(BusTopic, Table) {
  struct TopicCase {
    std::string text;
    bool topic, pattern;
  };
  const std::string part15(15, 'p');
  std::string bytes128 = part15;
  for (int i = 0; i < 7; ++i) bytes128 += "." + part15;  // 8 parts, 127 bytes
  bytes128 += "x";
  ASSERT_EQ(bytes128.size(), 128u);
  const std::vector<TopicCase> cases = {
      {"chat.message", true, true},
      {"a-b_c.9x", true, true},
      {"A.b.c.d.e.f.g.h", true, true},
      {bytes128, true, true},
      {bytes128 + "x", false, false},
      {"a.b.c.d.e.f.g.h.i", false, false},
      {"chat..message", false, false},
      {".chat", false, false},
      {"chat.", false, false},
      {"_chat", false, false},
      {"-chat", false, false},
      {"chat.mes sage", false, false},
      {"ch\xC3\xA4t", false, false},
      {"", false, false},
      {"chat.*", false, true},
      {"*.message", false, true},
      {"a.*.b", false, true},
      {"*", false, true},
      {"chat.**", false, true},
      {"**", false, true},
      {"**.message", false, false},
      {"chat.**.x", false, false},
      {"chat.***", false, false},
      {"chat.*x", false, false},
      {"*.*.*.*.*.*.*.**", false, true},
      {"*.*.*.*.*.*.*.*.**", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::is_bus_topic(c.text, false), c.topic) << c.text;
    EXPECT_EQ(v::is_bus_topic(c.text, true), c.pattern) << c.text;
  }
}

// One manifest with every kind of contribution, read and accepted whole from its package
// folder; then a fault in each kind and in every kind after it, so the first kind's text must
// come back.
TEST(ContributionOrder, EveryKindThroughTheManifestReader) {
  KindsPackage pkg;
  pkg.file("index.js");
  pkg.file("skills/a/SKILL.md");
  pkg.file("ext/a.mjs");
  const std::vector<std::pair<std::string, std::string>> good = {
      {"settings",
       R"([{"key":"a.b","title":"A","type":"shortcut","command":"cmd.run","default":"Ctrl+K"}])"},
      {"globalShortcuts", R"([{"id":"g","command":" cmd.run ","default":"Alt+F12"}])"},
      {"skills", R"(["skills/a",{"path":"skills/a/SKILL.md"}])"},
      {"agentExtensions", R"(["ext/a.mjs"])"},
      {"providers",
       R"([{"id":"p","name":"P","authKind":"oauth","baseUrl":"https://api.example.com",
            "oauth":{"loginLabel":"Sign in"},"models":[{"id":"m"}]}])"},
      {"themes",
       R"([{"id":"t","label":"T","path":"themes/a.css","assets":["img/a.png","fonts/a.woff2"]}])"},
      {"windowAppearance", R"({"backgroundColor":{"light":"#ffffff"},"cornerRadius":12})"},
      {"views", R"([{"id":"v","title":{"en":"Panel"},"entry":"views/panel.html"}])"},
      {"mcpServers",
       R"([{"id":"s","transport":"stdio","command":"bin/server"},
           {"id":"r","transport":"http","url":"https://mcp.example.com/x"}])"},
      {"services", R"([{"id":"svc"}])"},
      {"bus", R"({"publish":["chat.message"],"subscribe":["chat.**"]})"},
  };
  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"([{"key":"1"}])", "PLUGIN_INVALID: setting key is missing or invalid"},
      {R"([{"id":"1"}])", "PLUGIN_INVALID: global shortcut id is missing or invalid"},
      {R"(["gone.md"])", "PLUGIN_INVALID: skill file missing: gone.md"},
      {R"(["ext/a.py"])",
       "PLUGIN_INVALID: contributes.agentExtensions entries must be .ts or "
       ".js files"},
      {R"([{"id":"p.x"}])", "PLUGIN_INVALID: provider declaration id is missing or invalid"},
      {R"([{"id":"t","label":"T","path":"themes/a.scss"}])",
       "PLUGIN_INVALID: theme t path must be a .css file"},
      {R"({"cornerRadius":1e1})",
       "PLUGIN_INVALID: contributes.windowAppearance.cornerRadius must be an integer from 0 to "
       "24"},
      {R"([{"id":"v","title":{},"entry":"views/panel.html"}])",
       "PLUGIN_INVALID: view v requires a title"},
      {R"([{"id":"m","transport":"HTTP"}])",
       "PLUGIN_INVALID: mcp server m transport must be stdio or http"},
      {R"([{"id":"s"},{"id":"s"}])", "PLUGIN_INVALID: duplicate service id s"},
      {R"({"publish":["chat..x"]})",
       "PLUGIN_INVALID: bus publish topic chat..x is not a valid "
       "topic"},
  };
  ASSERT_EQ(good.size(), faults.size());
  const std::string permissions =
      R"(["keyboard.globalShortcut","agent.extension","provider.register","provider.oauth",
          "ui.theme","ui.window.appearance","ui.view","mcp.server.local","mcp.server.remote",
          "background.service","bus.publish","bus.subscribe"])";
  // Kinds before `first_fault` are good, the rest faulty; the keys are written from last to
  // first so that text order cannot be what decides.
  auto manifest_with = [&](size_t first_fault) {
    std::string contributes = R"({"commands":[{"id":"cmd.run"}])";
    for (size_t i = good.size(); i-- > 0;) {
      contributes +=
          ",\"" + good[i].first + "\":" + (i < first_fault ? good[i].second : faults[i].first);
    }
    contributes += "}";
    return R"({"schemaVersion":1,"id":"demo.kinds","name":"Kinds","version":"1.0.0","main":"index.js",
               "permissions":)" +
           permissions + R"(,"contributes":)" + contributes + "}";
  };

  pkg.manifest(manifest_with(good.size()));
  const auto accepted = mf::accept_manifest(pkg.root());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;

  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(good[i].first);
    pkg.manifest(manifest_with(i));
    const auto refused = mf::accept_manifest(pkg.root());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, faults[i].second);
  }
}

}  // namespace
