// clickAt, drag, typeText, pressKey, scroll and paste. Each finds the target process and has the
// desktop bring it forward for input first (RequireInputTarget), and posts nothing when that
// fails. Where the desktop stops posting part-way (the focus left the application), the call
// fails with NO_WINDOW too: what was posted before the change stays posted.
#include <chrono>

#include "call.h"
#include "exports.h"
#include "input.h"
#include "platform/utf16.h"

namespace tactile {
namespace {

// How long paste waits for the application to read the new text before the old one comes back.
constexpr std::chrono::milliseconds kPasteBound{1000};

napi_value Posted(napi_env env, platform::Desktop& desktop) {
  return desktop.InputStopped() ? Throw(env, kNoWindow) : Ok(env);
}

}  // namespace

napi_value ClickAt(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequireInputTarget(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  PostClick(*desktop, *pid, args.Int(3, 0), args.Int(4, 1),
            platform::Point{args.Double(1, 0), args.Double(2, 0)});
  return Posted(env, *desktop);
}

napi_value Drag(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequireInputTarget(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  PostDrag(*desktop, *pid, platform::Point{args.Double(1, 0), args.Double(2, 0)},
           platform::Point{args.Double(3, 0), args.Double(4, 0)});
  return Posted(env, *desktop);
}

napi_value TypeText(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  const std::u16string text = Utf8ToUtf16(args.String(1).value_or(""));
  // A character that cannot be typed fails the call before anything is posted.
  if (!desktop->CanType(text)) return Throw(env, kAxError);
  if (!desktop->FocusApplication(*pid)) {
    return Throw(env, desktop->InputRefused() ? kAccessibilityDenied : kNoWindow);
  }
  PostUnicode(*desktop, *pid, text);
  return Posted(env, *desktop);
}

napi_value PressKey(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  const auto key = args.String(1);
  if (!key || key->empty()) return Throw(env, kKeyMissing);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  const std::u16string units = Utf8ToUtf16(*key);
  if (units.size() == 1 && !desktop->CanType(units)) return Throw(env, kAxError);
  if (!desktop->FocusApplication(*pid)) {
    return Throw(env, desktop->InputRefused() ? kAccessibilityDenied : kNoWindow);
  }
  if (units.size() == 1) {
    PostUnicode(*desktop, *pid, units);
  } else {
    PostKeyCombo(*desktop, *pid, units);
  }
  return Posted(env, *desktop);
}

napi_value Scroll(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequireInputTarget(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  PostScroll(*desktop, *pid, platform::Point{args.Double(1, 0), args.Double(2, 0)}, args.Int(3, 0),
             args.Int(4, 0));
  return Posted(env, *desktop);
}

napi_value Paste(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  const auto pid = RequireInputTarget(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
  // Only the plain-text string survives the paste. It is put back once the application has read
  // the new text (or after kPasteBound), never before: a slow application would paste the old
  // one. When the paste keys were not posted, nobody is waited for.
  const std::optional<std::u16string> saved = desktop->PasteboardString();
  desktop->PasteboardClear();
  desktop->PasteboardSetString(Utf8ToUtf16(args.String(1).value_or("")));
  PostKeyCombo(*desktop, *pid, desktop->PasteKeys());
  if (!desktop->InputStopped()) (void)desktop->WaitPasteboardTaken(kPasteBound);
  desktop->PasteboardClear();
  if (saved) desktop->PasteboardSetString(*saved);
  return Posted(env, *desktop);
}

}  // namespace tactile
