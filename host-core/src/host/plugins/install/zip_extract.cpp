#include "plugins/install/zip_extract.h"

#include <cstring>
#include <string>

#include "platform/file.h"
#include "plugins/install/folders.h"
#include "plugins/install/safe_join.h"
#include "text/utf8.h"

namespace plugins::install {

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kEndOfCentral = 0x06054B50;
constexpr size_t kHeaderBytes = 30;

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Status write_entry(const std::filesystem::path& path, std::string_view data) {
  auto failed = [&](const Error& e) { return fail_text("write " + path.string() + ": " + e.message); };
  auto file = platform::WritableFile::open(
      path, {.create = platform::WritableFile::Create::kTruncate, .no_follow = true});
  if (!file) return failed(file.error());
  if (auto s = file->append(data); !s) return failed(s.error());
  if (auto s = file->close(); !s) return failed(s.error());
  return {};
}

}  // namespace

Error package_too_large() { return err("PLUGIN_INVALID", "package exceeds 50MB limit"); }

Status extract_zip_bytes(std::string_view package, const std::filesystem::path& destination) {
  if (package.size() < 22) return fail("PLUGIN_INVALID", "zip too small");
  const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
  const size_t size = package.size();

  size_t offset = 0;
  size_t entries = 0;
  uint64_t total = 0;
  // Entries of one folder follow each other: remember the last folder made so each file costs
  // no extra system call for its parent.
  std::filesystem::path last_folder;
  while (size - offset >= kHeaderBytes) {
    const unsigned char* header = bytes + offset;
    const uint32_t signature = u32(header);
    if (signature == kCentralHeader || signature == kEndOfCentral) return {};
    if (signature != kLocalHeader) return fail("PLUGIN_INVALID", "bad zip local header");

    const uint16_t method = u16(header + 8);
    const uint64_t stored = u32(header + 18);
    const uint64_t declared = u32(header + 22);
    const size_t name_len = u16(header + 26);
    const size_t extra_len = u16(header + 28);
    const uint64_t data_start = offset + kHeaderBytes + name_len + extra_len;
    const uint64_t next = data_start + stored;
    if (next > size) return fail("PLUGIN_INVALID", "zip entry truncated");

    const std::string_view name(package.data() + offset + kHeaderBytes, name_len);
    if (!text::is_valid_utf8(name)) return fail("PLUGIN_INVALID", "zip name not utf8");
    if (method != 0) return fail("PLUGIN_INVALID", "only store-compressed tarnplug supported");
    total += declared;
    if (total > kMaxPackageBytes) return fail(package_too_large());
    if (++entries > kMaxPackageFiles) return fail("PLUGIN_INVALID", "too many files in package");
    if (name.find('\0') != std::string_view::npos) {
      return fail("PLUGIN_INVALID", "unsupported path component");
    }

    auto target = safe_join(destination, name);
    if (!target) return fail(std::move(target.error()));
    if (name.ends_with('/')) {
      if (auto s = make_private_dirs(*target); !s) return s;
    } else {
      std::filesystem::path parent = target->parent_path();
      if (parent != last_folder) {
        if (auto s = make_private_dirs(parent); !s) return s;
        last_folder = std::move(parent);
      }
      const std::string_view data(package.data() + data_start, stored);
      if (auto s = write_entry(*target, data); !s) return s;
    }
    offset = next;
  }
  return {};
}

}  // namespace plugins::install
