// The device identifier the plug-in centre sees: 64 lower-case hex digits, stable and
// anonymous.
//
// With a hardware UUID (platform/hardware_id.h) it is SHA-256 over a fixed 15-byte label and
// the UUID (32 lower-case hex digits), so it survives a reinstall and reveals nothing of the
// UUID; the label keeps this hash apart from any other use of the UUID and must never change,
// or every device's identifier would. Without one, a random identifier is made once and kept
// in `plugins/market/device.json` under the data root: {"deviceId":"<64 hex>"} and a line
// feed. A file whose content is damaged (not JSON, or a `deviceId` that, trimmed, is not 64 hex
// digits) is moved aside as "device.json.unreadable-<UTC time>" (with a warning) and a new
// identifier is stored; a valid one is returned in lower case and left as it is. A file that
// cannot be read at all (permission refused, an I/O error, too many open files, ...) is left as
// it is, with a warning: a new identifier serves this process only, nothing is written, and the
// next start reads the file again.
//
// Nothing fails: a file that cannot be written, or an unusable one that cannot be moved aside
// (it is then left as it is), only means the next start makes another.
//
// Thread safety: device_id computes once per process (callers arriving meanwhile wait for that
// result); derive_device_id has no state of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plugins::device {

inline constexpr std::string_view kHashLabel = "velt-device-v1:";

// The process's identifier: the first call computes it from the hardware UUID or the file
// under `data_root`; later calls return it and ignore their argument.
const std::string& device_id(const std::filesystem::path& data_root);

std::string derive_device_id(const std::optional<std::string>& hardware_uuid,
                             const std::filesystem::path& data_root);

}  // namespace plugins::device
