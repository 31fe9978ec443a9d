#include "platform/x11/linux_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "platform/x11/linux_x11.h"

namespace tactile::platform::xinput {
namespace {

bool Usable(Display* d) { return d != nullptr && !x11::Lost(d); }

struct Modifier {
  std::uint64_t flag;
  KeySym keysym;
};
constexpr Modifier kModifierKeys[] = {
    {kEventFlagMaskControl, XK_Control_L},
    {kEventFlagMaskShift, XK_Shift_L},
    {kEventFlagMaskAlternate, XK_Alt_L},
    {kEventFlagMaskCommand, XK_Super_L},
};

// The add-on's virtual key codes (ANSI key positions) and the keys they stand for here.
struct CodeKey {
  std::uint16_t code;
  KeySym keysym;
};
constexpr CodeKey kCodeKeys[] = {
    {0, XK_a},       {1, XK_s},        {2, XK_d},      {3, XK_f},       {4, XK_h},
    {5, XK_g},       {6, XK_z},        {7, XK_x},      {8, XK_c},       {9, XK_v},
    {11, XK_b},      {12, XK_q},       {13, XK_w},     {14, XK_e},      {15, XK_r},
    {16, XK_y},      {17, XK_t},       {31, XK_o},     {32, XK_u},      {34, XK_i},
    {35, XK_p},      {36, XK_Return},  {37, XK_l},     {38, XK_j},      {40, XK_k},
    {45, XK_n},      {46, XK_m},       {48, XK_Tab},   {49, XK_space},  {51, XK_BackSpace},
    {53, XK_Escape}, {117, XK_Delete}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down},
    {126, XK_Up},
};

void Key(Display* d, KeyCode code, bool down) {
  if (code != 0) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
}

// Holds the modifier keys of some flags down for its lifetime.
class HeldModifiers {
 public:
  HeldModifiers(Display* d, std::uint64_t flags) : d_(d) {
    for (const Modifier& m : kModifierKeys) {
      if ((flags & m.flag) == 0) continue;
      const KeyCode code = XKeysymToKeycode(d, m.keysym);
      if (code == 0) continue;
      Key(d, code, true);
      held_.push_back(code);
    }
  }
  ~HeldModifiers() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) Key(d_, *it, false);
  }
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

 private:
  Display* d_;
  std::vector<KeyCode> held_;
};

// The keyboard map as the core protocol shows it: for each key code its symbols, first group
// levels one and two in the first two columns.
class KeyMap {
 public:
  explicit KeyMap(Display* d) {
    XDisplayKeycodes(d, &min_, &max_);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (syms != nullptr) {
      syms_.assign(syms, syms + static_cast<std::size_t>(max_ - min_ + 1) * per_);
      XFree(syms);
    }
  }

  // The key code and level (0 or 1) that produce `keysym`; false when no key does.
  bool Find(KeySym keysym, KeyCode* code, bool* shifted) const {
    if (per_ <= 0) return false;
    for (int kc = min_; kc <= max_; ++kc) {
      for (int level = 0; level < std::min(per_, 2); ++level) {
        if (At(kc, level) == keysym) {
          *code = static_cast<KeyCode>(kc);
          *shifted = level == 1;
          return true;
        }
      }
    }
    return false;
  }

  // Key codes with no symbols at all, free to borrow.
  std::vector<KeyCode> Spare() const {
    std::vector<KeyCode> out;
    for (int kc = max_; kc >= min_; --kc) {
      bool empty = true;
      for (int c = 0; c < per_ && empty; ++c) empty = At(kc, c) == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(kc));
    }
    return out;
  }

  int per() const { return per_; }
  bool Has(int kc) const { return per_ > 0 && kc >= min_ && kc <= max_; }
  KeySym At(int kc, int column) const {
    return syms_[static_cast<std::size_t>(kc - min_) * per_ + column];
  }

 private:
  int min_ = 8, max_ = 8, per_ = 0;
  std::vector<KeySym> syms_;
};

KeySym KeysymFor(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return NoSymbol;
  if (c < 0x100) return c;  // Latin-1 characters are their own symbols
  return 0x01000000 | c;    // every other character has a Unicode symbol
}

// The text's characters, with "\r\n" taken as one line break.
std::vector<char32_t> CodePoints(const std::u16string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else if (u == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      out.push_back(U'\n');
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// --- The record of loans on the display

constexpr const char* kLoanRecord = "_TACTILE_LENT_KEYS";

// (process, key code, symbol) triples.
std::vector<unsigned long> ReadRecord(Display* d) {
  std::vector<unsigned long> items;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, RootWindow(d, 0), XInternAtom(d, kLoanRecord, False), 0, 3 * 256, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count - count % 3);
  }
  if (data != nullptr) XFree(data);
  return items;
}

void WriteRecord(Display* d, const std::vector<unsigned long>& items) {
  const Atom record = XInternAtom(d, kLoanRecord, False);
  if (items.empty()) {
    XDeleteProperty(d, RootWindow(d, 0), record);
    return;
  }
  XChangeProperty(d, RootWindow(d, 0), record, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
}

// Whether key code `code` holds what a loan of `keysym` put there: that symbol and nothing else
// (the server shows the two levels a loan sets in each column of its core map).
bool HoldsLoan(const KeyMap& map, unsigned char code, unsigned long keysym) {
  bool any = false;
  for (int c = 0; c < map.per(); ++c) {
    const KeySym sym = map.At(code, c);
    if (sym != NoSymbol && sym != keysym) return false;
    any = any || sym == keysym;
  }
  return any;
}

void Empty(Display* d, unsigned char code, int per) {
  std::vector<KeySym> none(static_cast<std::size_t>(std::max(per, 1)), NoSymbol);
  XChangeKeyboardMapping(d, code, std::max(per, 1), none.data(), 1);
}

bool ProcessGone(unsigned long pid) {
  return pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// Modifier locks and the keyboard group set aside while it lives (under a server grab), so that
// a key gives the symbol of its first group, first or second level. Num Lock stays: it changes
// only keypad keys, which typing never uses.
class LocksAside {
 public:
  explicit LocksAside(Display* d) : d_(d) {
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
    const unsigned num_lock = XkbKeysymToModifiers(d, XK_Num_Lock);
    locked_ = state.locked_mods & ~num_lock;
    latched_ = state.latched_mods;
    group_ = state.locked_group;
    if (locked_ != 0) XkbLockModifiers(d, XkbUseCoreKbd, locked_, 0);
    if (latched_ != 0) XkbLatchModifiers(d, XkbUseCoreKbd, latched_, 0);
    if (group_ != 0) XkbLockGroup(d, XkbUseCoreKbd, 0);
  }
  ~LocksAside() {
    if (locked_ != 0) XkbLockModifiers(d_, XkbUseCoreKbd, locked_, locked_);
    if (latched_ != 0) XkbLatchModifiers(d_, XkbUseCoreKbd, latched_, latched_);
    if (group_ != 0) XkbLockGroup(d_, XkbUseCoreKbd, group_);
  }
  LocksAside(const LocksAside&) = delete;
  LocksAside& operator=(const LocksAside&) = delete;

 private:
  Display* d_;
  unsigned locked_ = 0, latched_ = 0, group_ = 0;
};

bool Typable(char32_t c) { return KeysymFor(c) != NoSymbol; }

}  // namespace

void MoveTo(Display* d, int screen, Point at) {
  if (!Usable(d)) return;
  const auto clampi = [](double v) {
    return static_cast<int>(std::clamp(std::round(v), -32768.0, 32767.0));
  };
  // XTest moves the pointer within the screen it is on: it is moved to the target's first.
  const Window root = RootWindow(d, screen);
  Window pointer_root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (XQueryPointer(d, root, &pointer_root, &child, &rx, &ry, &wx, &wy, &mask) == False) {
    XWarpPointer(d, None, root, 0, 0, 0, 0, clampi(at.x), clampi(at.y));
  }
  XTestFakeMotionEvent(d, -1, clampi(at.x), clampi(at.y), CurrentTime);
}

void Button(Display* d, unsigned button, bool down) {
  if (!Usable(d)) return;
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
}

void Wheel(Display* d, std::int32_t dy, std::int32_t dx) {
  if (!Usable(d)) return;
  const auto steps = [](std::int32_t v) {
    return std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(v)), kMaxWheelSteps);
  };
  const unsigned vertical = dy > 0 ? 4 : 5;
  const unsigned horizontal = dx > 0 ? 6 : 7;
  for (std::int64_t i = 0; i < steps(dy); ++i) {
    Button(d, vertical, true);
    Button(d, vertical, false);
  }
  for (std::int64_t i = 0; i < steps(dx); ++i) {
    Button(d, horizontal, true);
    Button(d, horizontal, false);
  }
}

unsigned char KeyLoan::CodeOf(unsigned long keysym) const {
  const auto it = lent_.find(keysym);
  return it != lent_.end() ? it->second : 0;
}

unsigned char KeyLoan::Lend(Display* d, unsigned long keysym) {
  if (!Usable(d)) return 0;
  if (d != display_) lent_.clear();  // made on a connection that is gone, with its server
  display_ = d;
  if (const unsigned char code = CodeOf(keysym); code != 0) return code;
  // The map changes only once the application took in every key sent before (see the header).
  if (sent_ > 0) {
    XSync(d, False);
    if (settle_) settle_(sent_);
    sent_ = 0;
  }
  const x11::ServerGrab grab(d);
  const KeyMap map(d);
  const std::vector<KeyCode> spare = map.Spare();
  if (spare.empty()) return 0;
  const unsigned char code = spare.front();
  std::vector<unsigned long> record = ReadRecord(d);
  record.insert(record.end(), {static_cast<unsigned long>(::getpid()), code, keysym});
  WriteRecord(d, record);
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, code, 2, syms, 1);
  XSync(d, False);
  lent_.emplace(keysym, code);
  return code;
}

void KeyLoan::GiveBack(Display* d) {
  if (lent_.empty()) return;
  if (Usable(d) && d == display_) {
    XSync(d, False);
    if (sent_ > 0 && settle_) settle_(sent_);
    const x11::ServerGrab grab(d);
    const KeyMap map(d);
    for (const auto& [keysym, code] : lent_) {
      if (HoldsLoan(map, code, keysym)) Empty(d, code, map.per());
    }
    std::vector<unsigned long> record = ReadRecord(d);
    std::vector<unsigned long> kept;
    const auto self = static_cast<unsigned long>(::getpid());
    for (std::size_t i = 0; i + 2 < record.size(); i += 3) {
      if (record[i] == self && CodeOf(record[i + 2]) == record[i + 1]) continue;
      kept.insert(kept.end(), {record[i], record[i + 1], record[i + 2]});
    }
    WriteRecord(d, kept);
    XSync(d, False);
  }
  lent_.clear();
  sent_ = 0;
}

void RepairLoans(Display* d) {
  if (!Usable(d)) return;
  if (ReadRecord(d).empty()) return;
  const x11::ServerGrab grab(d);
  const std::vector<unsigned long> record = ReadRecord(d);
  const KeyMap map(d);
  std::vector<unsigned long> kept;
  for (std::size_t i = 0; i + 2 < record.size(); i += 3) {
    if (!ProcessGone(record[i]) || record[i] == static_cast<unsigned long>(::getpid())) {
      kept.insert(kept.end(), {record[i], record[i + 1], record[i + 2]});
      continue;
    }
    const auto code = static_cast<unsigned char>(record[i + 1]);
    if (map.Has(code) && HoldsLoan(map, code, record[i + 2])) Empty(d, code, map.per());
  }
  WriteRecord(d, kept);
  XSync(d, False);
}

bool CanType(Display* d, const std::u16string& text) {
  if (!Usable(d)) return false;
  const std::vector<char32_t> chars = CodePoints(text);
  if (!std::all_of(chars.begin(), chars.end(), Typable)) return false;
  const KeyMap map(d);
  for (const char32_t c : chars) {
    KeyCode code = 0;
    bool shifted = false;
    // One spare key code is enough: characters take turns on it.
    if (!map.Find(KeysymFor(c), &code, &shifted)) return !map.Spare().empty();
  }
  return true;
}

bool TypeText(Display* d, const std::u16string& text, std::uint64_t flags, KeyLoan& loan,
              const Gate& gate) {
  if (!Usable(d)) return false;
  const std::vector<char32_t> chars = CodePoints(text);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  std::size_t next = 0;
  while (next < chars.size()) {
    // Lends what the characters from `next` on need, as far as spare key codes go, so that the
    // map changes once rather than between their keys; they are typed as one batch.
    const KeyMap map(d);
    std::size_t end = next;
    for (; end < chars.size(); ++end) {
      const KeySym keysym = KeysymFor(chars[end]);
      if (keysym == NoSymbol) break;
      KeyCode code = 0;
      bool shifted = false;
      if (map.Find(keysym, &code, &shifted) || loan.Lend(d, keysym) != 0) continue;
      break;
    }
    if (end == next) {
      // The character needs a key code and none is spare: those of this call take turns.
      if (KeysymFor(chars[next]) == NoSymbol || loan.empty()) return false;
      loan.GiveBack(d);
      continue;
    }
    {
      const x11::ServerGrab grab(d);
      if (!gate()) return false;
      const LocksAside locks(d);
      const HeldModifiers mods(d, flags);
      for (std::size_t i = next; i < end; ++i) {
        const KeySym keysym = KeysymFor(chars[i]);
        KeyCode code = 0;
        bool shifted = false;
        if (!map.Find(keysym, &code, &shifted)) code = loan.CodeOf(keysym);
        const bool add_shift = shifted && (flags & kEventFlagMaskShift) == 0;
        if (add_shift) Key(d, shift, true);
        Key(d, code, true);
        Key(d, code, false);
        if (add_shift) Key(d, shift, false);
        loan.Sent(add_shift ? 4 : 2);
      }
    }
    XFlush(d);
    next = end;
  }
  return true;
}

bool PressKeyCode(Display* d, std::uint16_t key_code, std::uint64_t flags, const Gate& gate) {
  if (!Usable(d)) return false;
  for (const CodeKey& k : kCodeKeys) {
    if (k.code != key_code) continue;
    const KeyCode code = XKeysymToKeycode(d, k.keysym);
    if (code == 0) return false;
    const x11::ServerGrab grab(d);
    if (!gate()) return false;
    const LocksAside locks(d);
    const HeldModifiers mods(d, flags);
    Key(d, code, true);
    Key(d, code, false);
    return true;
  }
  return false;
}

void Sync(Display* d) {
  if (Usable(d)) XSync(d, False);
}

}  // namespace tactile::platform::xinput
