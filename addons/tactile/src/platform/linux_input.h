// Synthesised input on an X display through the XTest extension. Events go to whatever window has
// the pointer or the keyboard focus, so the caller brings the target window forward first.
//
// Text is typed character by character with the keys of the current keyboard map (with Shift
// where the character sits on the second level). A character that no key produces is typed on a
// spare key code (one without symbols) lent to that character by a KeyLoan.
//
// Thread safety: called under the desktop lock (linux_desktop.h) on the shared connection; the
// KeyLoan too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/desktop.h"

typedef struct _XDisplay Display;

namespace tactile::platform::xinput {

// X buttons: 1 left, 2 middle, 3 right.
void MoveTo(Display* display, Point at);
void Button(Display* display, unsigned button, bool down);

// Wheel steps in lines with the add-on's signs: dy > 0 scrolls up, dy < 0 down, dx > 0 left,
// dx < 0 right. At most kMaxWheelSteps steps per direction.
inline constexpr int kMaxWheelSteps = 1000;
void Wheel(Display* display, std::int32_t dy, std::int32_t dx);

// Spare key codes lent to characters. Applications look a character up when they handle its
// key, which may be well after it was sent, so a lent key code keeps its character until no key
// was sent for a while: the loan is given back by GiveBack once IdleFor says so (the desktop
// does that from a thread of its own), or, when every spare key code is lent, before the next one
// is lent. The map changes only when the application has handled every key sent before (the
// settle step), since one that handles a key after a change does not always see the map that
// held when the key was sent.
class KeyLoan {
 public:
  // `settle(n)` returns once the target application has handled the n key events sent since
  // the last settle.
  explicit KeyLoan(std::function<void(int)> settle) : settle_(std::move(settle)) {}
  KeyLoan(const KeyLoan&) = delete;
  KeyLoan& operator=(const KeyLoan&) = delete;

  // The key code lent to `keysym`, lending a spare one (and giving every loan back first when
  // none is left); 0 when the map has no spare key code at all.
  unsigned char Lend(Display* display, unsigned long keysym);
  // Whether `keysym` has a key code or one can be lent to it without giving loans back.
  bool CanLendWithoutGivingBack(Display* display, unsigned long keysym);
  // Gives every lent key code its empty map back (settling first when `settle`).
  void GiveBack(Display* display, bool settle);
  // Counts key events sent, for the next settle.
  void Sent(int events);
  bool empty() const { return lent_.empty(); }
  // True when key codes are lent and no key was sent for `quiet`.
  bool IdleFor(std::chrono::steady_clock::duration quiet) const;

 private:
  void KnowSpare(Display* display);

  std::function<void(int)> settle_;
  int sent_ = 0;
  std::chrono::steady_clock::time_point last_use_;
  Display* display_ = nullptr;  // the connection the loans were made on
  std::map<unsigned long, unsigned char> lent_;
  std::vector<unsigned char> spare_;
  int per_ = 2;
};

// Types `text` exactly, holding the modifiers of `flags` (the event-flag masks of desktop.h:
// Command presses Super, Alternate presses Alt) around each character. Line feed and carriage
// return type Return, tab Tab; other control characters are left out.
void TypeText(Display* display, const std::u16string& text, std::uint64_t flags, KeyLoan& loan);

// Presses and releases the key of a virtual key code of the add-on's key table, holding the
// modifiers of `flags`. False when the code names no key here.
bool PressKeyCode(Display* display, std::uint16_t key_code, std::uint64_t flags);

// Waits until the server has handled everything sent so far.
void Sync(Display* display);

}  // namespace tactile::platform::xinput
