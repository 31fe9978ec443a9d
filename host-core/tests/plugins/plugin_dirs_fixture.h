// A data root and plug-in folders for registry and install tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../common/files.h"
#include "plugins/registry.h"

namespace plugin_dirs {

namespace fs = std::filesystem;

// The text of a valid manifest with an entry script "index.js".
inline std::string manifest_text(const std::string& id, const std::string& version,
                                 const std::vector<std::string>& permissions = {},
                                 const std::string& extra = "") {
  std::string perms = "[";
  for (size_t i = 0; i < permissions.size(); ++i) {
    perms += (i ? ",\"" : "\"") + permissions[i] + "\"";
  }
  perms += "]";
  return R"({"schemaVersion":1,"id":")" + id + R"(","name":"Name of )" + id +
         R"(","version":")" + version + R"(","main":"index.js","permissions":)" + perms + extra +
         "}";
}

// A plug-in folder at `dir` with a manifest, its entry script and one more file.
inline void make_plugin(const fs::path& dir, const std::string& id, const std::string& version,
                        const std::vector<std::string>& permissions = {},
                        const std::string& extra = "") {
  test_files::write(dir / "manifest.json", manifest_text(id, version, permissions, extra));
  test_files::write(dir / "index.js", "// " + id + " " + version + "\n");
  test_files::write(dir / "lib/helper.js", "// helper " + version + "\n");
}

class Root {
 public:
  Root() : tmp_("velt-plugins") { fs::create_directories(root()); }
  fs::path root() const { return tmp_.path() / "data"; }
  fs::path work() const { return tmp_.path(); }
  fs::path plugins() const { return root() / "plugins"; }
  fs::path registry_file() const { return plugins() / "registry.json"; }

  plugins::registry::PluginManager open(std::optional<std::string> builtin_dir = std::nullopt) const {
    return plugins::registry::PluginManager::open_with_builtin_dir(
        root(), plugins::marketplace::MarketChannel::Official, std::nullopt,
        std::move(builtin_dir));
  }

  // The registry file, read back through the model's reader.
  std::vector<plugins::model::PluginSummary> stored() const {
    auto doc = plugins::model::read_registry_document(test_files::read(registry_file()));
    if (!doc) return {};
    return *doc;
  }

 private:
  test_files::TempDir tmp_;
};

inline plugins::model::PluginSummary summary(const std::string& id, const std::string& version,
                                             const std::string& source) {
  return plugins::model::PluginSummary{.id = id,
                                       .name = id,
                                       .version = version,
                                       .enabled = true,
                                       .source = source,
                                       .status = "ready",
                                       .installed_at = "2024-01-02T03:04:05+00:00"};
}

}  // namespace plugin_dirs
