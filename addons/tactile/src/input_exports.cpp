// clickAt, drag, typeText, pressKey, scroll and paste. Each finds the target process first and
// posts nothing when that fails; then the desktop brings that process's window forward where
// input goes to the focused window rather than to a process.
#include <chrono>

#include "call.h"
#include "exports.h"
#include "input.h"
#include "utf16.h"

namespace tactile {
namespace {

// How long paste waits for the application to read the new text before the old one comes back.
constexpr std::chrono::milliseconds kPasteBound{1000};

}  // namespace

napi_value ClickAt(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  desktop->FocusApplication(*pid);
  PostClick(*desktop, *pid, args.Int(3, 0), args.Int(4, 1),
            platform::Point{args.Double(1, 0), args.Double(2, 0)});
  return Ok(env);
}

napi_value Drag(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  desktop->FocusApplication(*pid);
  PostDrag(*desktop, *pid, platform::Point{args.Double(1, 0), args.Double(2, 0)},
           platform::Point{args.Double(3, 0), args.Double(4, 0)});
  return Ok(env);
}

napi_value TypeText(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  desktop->FocusApplication(*pid);
  PostUnicode(*desktop, *pid, Utf8ToUtf16(args.String(1).value_or("")));
  return Ok(env);
}

napi_value PressKey(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  const auto key = args.String(1);
  if (!key || key->empty()) return Throw(env, kKeyMissing);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  desktop->FocusApplication(*pid);
  const std::u16string units = Utf8ToUtf16(*key);
  if (units.size() == 1) {
    PostUnicode(*desktop, *pid, units);
  } else {
    PostKeyCombo(*desktop, *pid, units);
  }
  return Ok(env);
}

napi_value Scroll(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  desktop->FocusApplication(*pid);
  PostScroll(*desktop, *pid, platform::Point{args.Double(1, 0), args.Double(2, 0)}, args.Int(3, 0),
             args.Int(4, 0));
  return Ok(env);
}

napi_value Paste(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  desktop->FocusApplication(*pid);
  // Only the plain-text string survives the paste. It is put back once the application has read
  // the new text (or after kPasteBound), never before: a slow application would paste the old one.
  const std::optional<std::u16string> saved = desktop->PasteboardString();
  desktop->PasteboardClear();
  desktop->PasteboardSetString(Utf8ToUtf16(args.String(1).value_or("")));
  PostKeyCombo(*desktop, *pid, desktop->PasteKeys());
  (void)desktop->WaitPasteboardTaken(kPasteBound);
  desktop->PasteboardClear();
  if (saved) desktop->PasteboardSetString(*saved);
  return Ok(env);
}

}  // namespace tactile
