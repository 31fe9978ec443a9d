// The code words the add-on throws. A thrown Error's message is exactly one of these (or one of
// the formatted "AX_PRESS_<n>", "AX_SET_<n>", "AX_ACTION_<n>" with an accessibility error number).
#pragma once

#include <expected>
#include <string>

namespace tactile {

inline constexpr const char* kAccessibilityDenied = "ACCESSIBILITY_DENIED";
inline constexpr const char* kAppNotRunning = "APP_NOT_RUNNING";
inline constexpr const char* kNoWindow = "NO_WINDOW";
inline constexpr const char* kElementNotFound = "ELEMENT_NOT_FOUND";
inline constexpr const char* kActionMissing = "AX_ACTION_MISSING";
inline constexpr const char* kKeyMissing = "AX_KEY_MISSING";
inline constexpr const char* kCaptureDenied = "CAPTURE_DENIED";
inline constexpr const char* kCaptureEmpty = "CAPTURE_EMPTY";
inline constexpr const char* kCaptureEncode = "CAPTURE_ENCODE";
inline constexpr const char* kCaptureTimeout = "CAPTURE_TIMEOUT";
inline constexpr const char* kAxError = "AX_ERROR";

// A value, or the code word of why there is none.
template <class T>
using Result = std::expected<T, std::string>;

}  // namespace tactile
