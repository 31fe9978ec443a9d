#include "plugins/marketplace/samples.h"

#include <nlohmann/json.hpp>

#include "plugins/marketplace/endpoints.h"

namespace plugins::marketplace::samples {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered text_tool_schema() {
  Ordered schema;
  schema["type"] = "object";
  schema["properties"]["text"]["type"] = "string";
  schema["required"] = Ordered::array({"text"});
  return schema;
}

struct SampleManifest {
  std::string id, name, version, description;
  std::vector<std::string> permissions;
  Ordered ui, command, tool;
  std::optional<Ordered> setting;
};

std::string manifest_text(const SampleManifest& m) {
  Ordered doc;
  doc["schemaVersion"] = 1;
  doc["id"] = m.id;
  doc["name"] = m.name;
  doc["version"] = m.version;
  doc["description"] = m.description;
  doc["author"] = "velt";
  doc["main"] = "main.js";
  doc["ui"] = m.ui;
  Ordered contributes;
  contributes["commands"] = Ordered::array({m.command});
  contributes["agentTools"] = Ordered::array({m.tool});
  if (m.setting) contributes["settings"] = Ordered::array({*m.setting});
  doc["contributes"] = contributes;
  doc["permissions"] = m.permissions;
  return doc.dump(2);
}

Ordered ui_block(int width, int height, const char* title) {
  Ordered ui;
  ui["panel"] = "renderer/index.html";
  ui["width"] = width;
  ui["height"] = height;
  ui["title"] = title;
  return ui;
}

Ordered command(const char* id, const char* title, std::vector<std::string> keywords,
                const char* category) {
  Ordered c;
  c["id"] = id;
  c["title"] = title;
  c["keywords"] = keywords;
  c["category"] = category;
  return c;
}

Ordered tool(const char* name, const char* description, const char* risk) {
  Ordered t;
  t["name"] = name;
  t["description"] = description;
  t["risk"] = risk;
  t["schema"] = text_tool_schema();
  return t;
}

// Shared by both panels: the titlebar band, and light or dark colours following the
// application's appearance (else the system's colour scheme).
constexpr const char* kPanelHead = R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="tarn-plugin-chrome" content="v2">
<style>
  :root { color-scheme: light dark; }
  body { margin: 0; padding: 16px; padding-top: calc(var(--tarn-plugin-titlebar-height, 46px) + 8px);
         font: 13px/1.5 -apple-system, BlinkMacSystemFont, sans-serif; }
  body.light { background: #ffffff; color: #1d1d1f; }
  body.dark { background: #1e1e1e; color: #f2f2f2; }
  .card { border-radius: 10px; padding: 16px; border: 1px solid rgba(127, 127, 127, 0.3); }
  button { margin: 8px 8px 0 0; padding: 6px 12px; border-radius: 6px; }
  textarea { width: 100%; height: 200px; box-sizing: border-box; font-family: ui-monospace, monospace; }
</style>
<script>
  (function () {
    var bridge = window.pluginBridge;
    var media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    function apply(appearance) {
      var base = appearance && appearance.base;
      var dark = base === 'dark' ? true : base === 'light' ? false : !!(media && media.matches);
      document.body.classList.toggle('dark', dark);
      document.body.classList.toggle('light', !dark);
    }
    window.addEventListener('DOMContentLoaded', function () {
      apply(null);
      if (!bridge) return;
      bridge.invoke('app.getAppearance').then(apply, function () {});
      bridge.on('appearance:changed', apply);
    });
  })();
</script>
)";

std::string hello_main() {
  return R"('use strict';

let commandId = null;
let toolName = null;

module.exports = {
  async onLoad(tarn) {
    const settings = (await tarn.plugin.getSettings()) || {};
    const greeting = typeof settings.greeting === 'string' && settings.greeting
      ? settings.greeting
      : 'Hello from marketplace';
    commandId = 'hello.open';
    tarn.commands.register(commandId, async () => {
      await tarn.ui.openPanel({ title: 'Hello Plugin' });
      await tarn.ui.showToast(greeting);
    });
    toolName = 'echo_text';
    tarn.agent.registerTool(toolName, async (args) => {
      const text = args && args.text != null ? String(args.text) : '';
      return { ok: true, echo: text, pluginId: tarn.plugin.getId() };
    });
  },
  async onUnload(tarn) {
    if (commandId) tarn.commands.unregister(commandId);
    if (toolName) tarn.agent.unregisterTool(toolName);
    commandId = null;
    toolName = null;
  },
};
)";
}

std::string hello_panel() {
  return std::string(kPanelHead) + R"(</head>
<body>
<div class="card">
  <h2>Hello Plugin</h2>
  <p>Isolated marketplace panel with host bridge.</p>
  <button id="ping">Toast Ping</button>
</div>
<script>
  document.getElementById('ping').addEventListener('click', function () {
    window.pluginBridge.invoke('ui.showToast', { message: 'Hello panel bridge' });
  });
</script>
</body>
</html>
)";
}

std::string notes_main() {
  return R"('use strict';

const NOTES_FILE = 'NOTES.md';
let commandId = null;
let toolName = null;

module.exports = {
  async onLoad(tarn) {
    commandId = 'notes.open';
    tarn.commands.register(commandId, async () => {
      await tarn.ui.openPanel({ title: 'Workspace Notes' });
    });
    toolName = 'save_note';
    tarn.agent.registerTool(toolName, async (args) => {
      const text = String((args && args.text) || '').trim();
      let previous = '';
      try {
        previous = (await tarn.fs.readText(NOTES_FILE)) || '';
      } catch (error) {
        previous = '';
      }
      const head = previous ? previous.replace(/\s+$/, '') + '\n' : '# Notes\n\n';
      const content = head + '- ' + text + '\n';
      await tarn.fs.writeText(NOTES_FILE, content);
      await tarn.ui.notify({ title: 'Note saved', body: text.slice(0, 80) });
      return { ok: true, path: NOTES_FILE, bytes: content.length };
    });
  },
  async onUnload(tarn) {
    if (commandId) tarn.commands.unregister(commandId);
    if (toolName) tarn.agent.unregisterTool(toolName);
    commandId = null;
    toolName = null;
  },
};
)";
}

std::string notes_panel() {
  const std::string url(kSampleFetchUrl);
  return std::string(kPanelHead) + R"(</head>
<body>
<div class="card">
  <h2>Workspace Notes</h2>
  <p>High-risk demo: workspace files, clipboard, network, external links.</p>
  <textarea id="notes"></textarea>
  <div>
    <button id="reload">Reload</button>
    <button id="save">Save</button>
    <button id="copy">Copy</button>
    <button id="fetch">Fetch sample</button>
    <button id="docs">Open docs</button>
  </div>
</div>
<script>
  (function () {
    var bridge = window.pluginBridge;
    var area = document.getElementById('notes');
    var SAMPLE_URL = ')" + url + R"(';
    function load() {
      bridge.invoke('fs.readText', { path: 'NOTES.md' }).then(function (text) {
        area.value = text || '';
      }, function () {
        area.value = '# Notes\n';
      });
    }
    document.getElementById('reload').addEventListener('click', load);
    document.getElementById('save').addEventListener('click', function () {
      bridge.invoke('fs.writeText', { path: 'NOTES.md', text: area.value }).then(function () {
        return bridge.invoke('ui.showToast', { message: 'Saved NOTES.md' });
      });
    });
    document.getElementById('copy').addEventListener('click', function () {
      bridge.invoke('clipboard.writeText', { text: area.value }).then(function () {
        return bridge.invoke('ui.showToast', { message: 'Copied to clipboard' });
      });
    });
    document.getElementById('fetch').addEventListener('click', function () {
      bridge.invoke('net.fetch', { url: SAMPLE_URL, method: 'GET', timeoutMs: 8000 }).then(function (res) {
        area.value += '\n<!-- fetched ' + SAMPLE_URL + ': status ' + (res && res.status) + ' -->\n';
      });
    });
    document.getElementById('docs').addEventListener('click', function () {
      bridge.invoke('shell.openExternal', { url: SAMPLE_URL });
    });
    window.addEventListener('DOMContentLoaded', load);
  })();
</script>
</body>
</html>
)";
}

}  // namespace

std::vector<std::string> hello_permissions() { return {"ui.panel", "agent.tool.register", "notify"}; }

std::vector<std::string> workspace_notes_permissions() {
  return {"ui.panel",          "fs.read.workspace", "fs.write.workspace",
          "net.fetch",         "shell.openExternal", "clipboard.read",
          "clipboard.write",   "notify",            "agent.tool.register"};
}

Files hello_files() {
  SampleManifest m;
  m.id = "demo.hello";
  m.name = "Hello";
  m.version = "0.2.0";
  m.description = "Official sample plugin with panel, command, and echo tool.";
  m.permissions = hello_permissions();
  m.ui = ui_block(420, 320, "Hello Plugin");
  m.command = command("hello.open", "Hello: Open Panel", {"hello", "demo"}, "Demo");
  m.tool = tool("echo_text", "Echo text back to the agent", "low");
  Ordered setting;
  setting["key"] = "greeting";
  setting["type"] = "string";
  setting["default"] = "Hello from marketplace";
  setting["title"] = "Greeting";
  m.setting = setting;
  return {{"manifest.json", manifest_text(m)},
          {"main.js", hello_main()},
          {"renderer/index.html", hello_panel()}};
}

Files workspace_notes_files() {
  SampleManifest m;
  m.id = "demo.workspace-notes";
  m.name = "Workspace Notes";
  m.version = "0.1.0";
  m.description =
      "Read/write workspace notes and fetch remote snippets with explicit high-risk grants.";
  m.permissions = workspace_notes_permissions();
  m.ui = ui_block(480, 420, "Workspace Notes");
  m.command = command("notes.open", "Notes: Open Panel", {"notes", "workspace"}, "Productivity");
  m.tool = tool("save_note", "Append a note to NOTES.md in the workspace", "high");
  return {{"manifest.json", manifest_text(m)},
          {"main.js", notes_main()},
          {"renderer/index.html", notes_panel()}};
}

}  // namespace plugins::marketplace::samples
