#include "plugins/device.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "json/reader.h"
#include "platform/file.h"
#include "platform/hardware_id.h"
#include "plugins/install/folders.h"
#include "text/sha256.h"
#include "text/uuid.h"
#include "text/whitespace.h"

namespace plugins::device {

namespace fs = std::filesystem;

static_assert(kHashLabel.size() == 15);

namespace {

fs::path device_file(const fs::path& root) { return root / "plugins" / "market" / "device.json"; }

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The id a file's content holds, or none when it holds no usable one.
std::optional<std::string> id_in(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("deviceId");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string_view id = text::trim(it->get_ref<const std::string&>());
  if (!is_hex64(id)) return std::nullopt;
  std::string out(id);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex_uuid() {
  std::string out;
  for (char c : text::new_uuid_v4())
    if (c != '-') out.push_back(c);
  return out;
}

}  // namespace

std::string derive_device_id(const std::optional<std::string>& hardware_uuid,
                             const fs::path& data_root) {
  if (hardware_uuid) {
    std::string_view uuid = text::trim(*hardware_uuid);
    if (!uuid.empty()) return text::sha256_hex(std::string(kHashLabel) + std::string(uuid));
  }
  const fs::path file = device_file(data_root);
  auto present = platform::read_file_if_exists(file);
  std::string id = hex_uuid() + hex_uuid();
  if (!present) {
    // Nothing is known about the content: the file stays for the next start, which reads it
    // again, and the id made now lives for this process only.
    spdlog::warn(
        "device id file cannot be read; it is left as it is and a new id is used until a start "
        "reads it path={} reason={}",
        file.string(), present.error().message);
    return id;
  }
  if (*present) {
    if (auto stored = id_in(**present)) return *stored;
    // A file that holds no usable id is kept aside, never overwritten; when it cannot be moved,
    // the new id lives for this process only.
    auto aside = platform::set_aside(file, "unreadable");
    if (!aside) {
      spdlog::warn("device id file holds no usable id and cannot be moved aside path={} move={}",
                   file.string(), aside.error().message);
      return id;
    }
    spdlog::warn(
        "device id file holds no usable id; kept aside, a new id is stored path={} "
        "kept_as={}",
        file.string(), aside->string());
  }
  if (install::make_private_dirs(file.parent_path())) {
    json::Value record = json::Value::object();
    record["deviceId"] = id;
    (void)platform::replace_file(file, record.dump(-1, ' ', false) + "\n");
  }
  return id;
}

const std::string& device_id(const fs::path& data_root) {
  static std::once_flag once;
  static std::string* id = nullptr;
  std::call_once(once, [&] { id = new std::string(derive_device_id(platform::hardware_uuid(), data_root)); });
  return *id;
}

}  // namespace plugins::device
