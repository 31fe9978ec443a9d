// Synthesised input on an X display through the XTest extension. Events go to whatever window has
// the pointer or the keyboard focus, so the caller brings the target window forward first and
// hands every posting routine a gate: a check made while the server is held (x11::ServerGrab)
// right before each batch of events, so that no other client can move the focus between the
// check and the events. A routine stops, posting nothing more, once its gate says no (a button
// it pressed is still released).
//
// Text is typed character by character with the keys of the current keyboard map (with Shift
// where the character sits on the second level), with the locked modifiers (Caps Lock, Shift
// Lock and the like, not Num Lock) and the keyboard group set aside for the batch and restored
// after it, so that what is typed does not depend on them. A character that no key produces is
// typed on a spare key code (one that has no symbols on the server at that moment) lent to that
// character by a KeyLoan for the rest of the call.
//
// Every loan is written down on the display (the root window's _TACTILE_LENT_KEYS: process,
// key code, symbol) before the map changes, and struck out once the key code is empty again, so
// that the loans of a process that ended during a call (even by SIGKILL) are given back by the
// next process that types on the display (RepairLoans).
//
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

// Called under a server grab right before a batch of events; false stops the routine.
using Gate = std::function<bool()>;

// X buttons: 1 left, 2 middle, 3 right. Pointer positions are in the root pixels of `screen`.
void MoveTo(Display* display, int screen, Point at);
void Button(Display* display, unsigned button, bool down);

// Wheel steps in lines with the add-on's signs: dy > 0 scrolls up, dy < 0 down, dx > 0 left,
// dx < 0 right. At most kMaxWheelSteps steps per direction.
inline constexpr int kMaxWheelSteps = 1000;
void Wheel(Display* display, std::int32_t dy, std::int32_t dx);

// The spare key codes lent to characters during one call. Applications look a character up
// when they take in its key, which may be well after it was sent, so the map changes (a loan,
// or a loan given back) only once the application has taken in every key sent before: the
// settle step. A key code is lent only while it has no symbols on the server (read anew for
// every loan, never remembered), and given back only while it still holds the lent symbol, so
// a key the user mapped meanwhile stays as the user made it.
class KeyLoan {
 public:
  // `settle(n)` returns once the target application has taken in the n key events sent since
  // the last settle.
  explicit KeyLoan(std::function<void(int)> settle) : settle_(std::move(settle)) {}
  ~KeyLoan() = default;
  KeyLoan(const KeyLoan&) = delete;
  KeyLoan& operator=(const KeyLoan&) = delete;

  // The key code lent to `keysym`, lending one that is empty on the server now; 0 when none is.
  unsigned char Lend(Display* display, unsigned long keysym);
  // The key code lent to `keysym` in this loan, or 0.
  unsigned char CodeOf(unsigned long keysym) const;
  // Gives every lent key code its empty map back, settling first.
  void GiveBack(Display* display);
  // Counts key events sent, for the next settle.
  void Sent(int events) { sent_ += events; }
  bool empty() const { return lent_.empty(); }

 private:
  std::function<void(int)> settle_;
  int sent_ = 0;
  Display* display_ = nullptr;  // the connection the loans were made on
  std::map<unsigned long, unsigned char> lent_;
};

// Empties the key codes that processes which are gone left lent on the display (see above).
void RepairLoans(Display* display);

// Whether every character of `text` can be typed: tab, line feed and carriage return, and every
// character that is not a control character, with a key of the map or, for those without one,
// a key code with no symbols to lend (the map is read now).
bool CanType(Display* display, const std::u16string& text);

// Types `text` exactly, holding the modifiers of `flags` (the event-flag masks of desktop.h:
// Command presses Super, Alternate presses Alt) around each character. Line feed, carriage
// return and the pair "\r\n" type one Return each, tab Tab. False when the gate stopped it or a
// character could not be typed (the characters before it are typed).
bool TypeText(Display* display, const std::u16string& text, std::uint64_t flags, KeyLoan& loan,
              const Gate& gate);

// Presses and releases the key of a virtual key code of the add-on's key table, holding the
// modifiers of `flags`, once the gate agrees. False when the code names no key here or the gate
// said no.
bool PressKeyCode(Display* display, std::uint16_t key_code, std::uint64_t flags, const Gate& gate);

// Waits until the server has handled everything sent so far.
void Sync(Display* display);

}  // namespace tactile::platform::xinput
