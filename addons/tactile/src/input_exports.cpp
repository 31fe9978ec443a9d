// clickAt, drag, typeText, pressKey, scroll and paste. Each finds the target process first and
// posts nothing when that fails.
#include "call.h"
#include "exports.h"
#include "input.h"
#include "utf16.h"

namespace tactile {

napi_value ClickAt(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 5);
  const auto pid = RequirePid(*desktop, args.String(0));
  if (!pid) return Throw(env, pid.error());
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
  // Only the plain-text string survives the paste; it is put back as soon as the keys are posted.
  const std::optional<std::u16string> saved = desktop->PasteboardString();
  desktop->PasteboardClear();
  desktop->PasteboardSetString(Utf8ToUtf16(args.String(1).value_or("")));
  PostKeyCombo(*desktop, *pid, u"cmd+v");
  desktop->PasteboardClear();
  if (saved) desktop->PasteboardSetString(*saved);
  return Ok(env);
}

}  // namespace tactile
