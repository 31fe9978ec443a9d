#include "plugins/marketplace/catalog.h"

#include <zlib.h>

#include "plugins/marketplace/endpoints.h"
#include "plugins/marketplace/samples.h"
#include "text/sha256.h"
#include "text/utf8.h"

namespace plugins::marketplace::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPublished = "2026-07-28T00:00:00Z";
constexpr std::string_view kHelloPackage = "demo.hello-0.2.0.tarnplug";
constexpr std::string_view kNotesPackage = "demo.workspace-notes-0.1.0.tarnplug";

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

uint32_t crc_of(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<uint32_t>(crc);
}

model::MarketVersion sample_version(std::string version, std::string changelog,
                                    const std::string& package, const fs::path& path,
                                    std::vector<std::string> permissions) {
  model::MarketVersion v;
  v.version = std::move(version);
  v.published_at = std::string(kPublished);
  v.changelog = std::move(changelog);
  v.min_quor_agent = ">=0.2.0";
  v.shasum = text::sha256_hex(package);
  v.url = "file://" + text::to_utf8_lossy(path.native());
  v.size_bytes = package.size();
  v.permissions = std::move(permissions);
  v.yanked = false;
  return v;
}

}  // namespace

std::string make_zip(const ZipFiles& files) {
  std::string out;
  std::string directory;
  for (const auto& [name, data] : files) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc_of(data);
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t name_length = static_cast<uint32_t>(name.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // method: stored
    put16(out, 0);   // time
    put16(out, 0);   // date
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_length);
    put16(out, 0);  // extra length
    out += name;
    out += data;

    put32(directory, 0x02014b50);
    put16(directory, 20);  // version made by
    put16(directory, 20);  // version needed
    put16(directory, 0);   // flags
    put16(directory, 0);   // method
    put16(directory, 0);   // time
    put16(directory, 0);   // date
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_length);
    put16(directory, 0);  // extra length
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += name;
  }
  const uint32_t directory_offset = static_cast<uint32_t>(out.size());
  const uint32_t count = static_cast<uint32_t>(files.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);  // disk number
  put16(out, 0);  // directory disk
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);  // comment length
  return out;
}

fs::path packages_folder(const fs::path& data_root) {
  return data_root / "plugins" / "market" / "packages";
}

std::optional<std::string> sample_package(std::string_view id, std::string_view version) {
  if (id == "demo.hello" && version == "0.2.0") return make_zip(samples::hello_files());
  if (id == "demo.workspace-notes" && version == "0.1.0")
    return make_zip(samples::workspace_notes_files());
  return std::nullopt;
}

model::MarketCatalogFile built_in_catalog_at(const fs::path& data_root) {
  const fs::path folder = packages_folder(data_root);
  const std::string hello_zip = make_zip(samples::hello_files());
  const std::string notes_zip = make_zip(samples::workspace_notes_files());

  model::MarketCatalogEntry hello;
  hello.id = "demo.hello";
  hello.name = "Hello";
  hello.description = "Official sample plugin with panel, command, and echo tool.";
  hello.author = "velt";
  hello.categories = {"demo", "official"};
  hello.verified = true;
  hello.downloads = 1280;
  hello.homepage = std::string(kAppRepository);
  hello.repository = std::string(kAppRepository);
  hello.readme_markdown = "# Hello\n\nOfficial demo plugin used by the local marketplace provider.";
  hello.i18n = model::PluginDisplayI18nMap{};
  hello.safety_notes = "Low risk demo. Registers one agent tool and one panel.";
  hello.versions = {sample_version("0.2.0", "Marketplace package with isolated panel bridge.",
                                   hello_zip, folder / kHelloPackage,
                                   samples::hello_permissions())};

  model::MarketCatalogEntry notes;
  notes.id = "demo.workspace-notes";
  notes.name = "Workspace Notes";
  notes.description =
      "Read/write a notes file in the current workspace and fetch optional snippets.";
  notes.author = "velt";
  notes.categories = {"productivity", "official"};
  notes.verified = true;
  notes.downloads = 420;
  notes.readme_markdown =
      "# Workspace Notes\n\nDemonstrates high-risk plugin capabilities with explicit grants.";
  notes.i18n = model::PluginDisplayI18nMap{};
  notes.safety_notes =
      "Requests workspace write and network access. Review permissions before install.";
  notes.versions = {sample_version("0.1.0", "Initial marketplace release.", notes_zip,
                                   folder / kNotesPackage, samples::workspace_notes_permissions())};

  model::MarketCatalogFile file;
  file.schema_version = 1;
  file.provider_id = "official";
  file.name = "velt Official Plugins (bundled fallback)";
  file.homepage = std::string(kCatalogHomepage);
  file.updated_at = std::string(kPublished);
  file.plugins = {std::move(hello), std::move(notes)};
  return file;
}

}  // namespace plugins::marketplace::catalog
