// The machine's hardware UUID, for identifiers that must survive a reinstall.
//
// Linux reports it in /sys/class/dmi/id/product_uuid (readable by root only on most systems);
// another platform puts its own source behind the same function.
//
// Thread safety: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The hardware UUID as 32 lower-case hex digits without hyphens; none when the system does not
// report one (unreadable, missing, not a UUID).
std::optional<std::string> hardware_uuid();

// The 16 bytes of a UUID text (hex digits of either case, hyphens anywhere, white space around
// it) as 32 lower-case hex digits; none when it does not hold exactly 32 hex digits.
std::optional<std::string> uuid_hex(std::string_view text);

}  // namespace platform
