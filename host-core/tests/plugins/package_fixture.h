// A plug-in package folder built for one test inside a temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "../common/files.h"

namespace plugin_fixture {

// The package root is `<temporary folder>/pkg`; the temporary folder itself stands for
// "outside the package" (files placed there exist but are not the package's).
class Package {
 public:
  Package() : dir_("velt-plugin-pkg"), root_(dir_.path() / "pkg") {
    std::filesystem::create_directories(root_);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return dir_.path(); }

  // A file (parents created) under the root.
  void file(const std::string& relative, const std::string& content = "//\n") const {
    test_files::write(root_ / relative, content);
  }
  void folder(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
  }
  // A symbolic link under the root pointing at `target` as given.
  void link(const std::string& relative, const std::filesystem::path& target) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::filesystem::create_symlink(target, root_ / relative);
  }
  void manifest(const std::string& text) const { file("manifest.json", text); }

 private:
  test_files::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace plugin_fixture
