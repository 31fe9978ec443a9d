#include "platform/linux_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "platform/linux_x11.h"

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
    {0, XK_a},          {1, XK_s},       {2, XK_d},      {3, XK_f},      {4, XK_h},
    {5, XK_g},          {6, XK_z},       {7, XK_x},      {8, XK_c},      {9, XK_v},
    {11, XK_b},         {12, XK_q},      {13, XK_w},     {14, XK_e},     {15, XK_r},
    {16, XK_y},         {17, XK_t},      {31, XK_o},     {32, XK_u},     {34, XK_i},
    {35, XK_p},         {36, XK_Return}, {37, XK_l},     {38, XK_j},     {40, XK_k},
    {45, XK_n},         {46, XK_m},      {48, XK_Tab},   {49, XK_space}, {51, XK_BackSpace},
    {53, XK_Escape},    {117, XK_Delete}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down},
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

 private:
  KeySym At(int kc, int column) const {
    return syms_[static_cast<std::size_t>(kc - min_) * per_ + column];
  }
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
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace

void MoveTo(Display* d, Point at) {
  if (!Usable(d)) return;
  const auto clampi = [](double v) {
    return static_cast<int>(std::clamp(std::round(v), -32768.0, 32767.0));
  };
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

void KeyLoan::KnowSpare(Display* d) {
  if (d == display_ && !spare_.empty()) return;
  if (d != display_) lent_.clear();  // made on a connection that is gone, with its server
  display_ = d;
  const KeyMap map(d);
  spare_ = map.Spare();
  per_ = std::max(map.per(), 1);
}

bool KeyLoan::CanLendWithoutGivingBack(Display* d, unsigned long keysym) {
  KnowSpare(d);
  return lent_.count(keysym) != 0 || lent_.size() < spare_.size();
}

void KeyLoan::Sent(int events) {
  sent_ += events;
  last_use_ = std::chrono::steady_clock::now();
}

bool KeyLoan::IdleFor(std::chrono::steady_clock::duration quiet) const {
  return !lent_.empty() && std::chrono::steady_clock::now() - last_use_ >= quiet;
}

unsigned char KeyLoan::Lend(Display* d, unsigned long keysym) {
  KnowSpare(d);
  if (auto it = lent_.find(keysym); it != lent_.end()) return it->second;
  if (spare_.empty()) return 0;
  if (lent_.size() == spare_.size()) GiveBack(d, true);
  const unsigned char code = spare_[lent_.size()];
  // The map changes only while no key waits to be handled (see the header).
  if (sent_ > 0) {
    XSync(d, False);
    if (settle_) settle_(sent_);
    sent_ = 0;
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, code, 2, syms, 1);
  XSync(d, False);
  lent_.emplace(keysym, code);
  last_use_ = std::chrono::steady_clock::now();
  return code;
}

void KeyLoan::GiveBack(Display* d, bool settle) {
  if (lent_.empty()) return;
  if (Usable(d) && d == display_) {
    XSync(d, False);
    if (settle && sent_ > 0 && settle_) settle_(sent_);
    std::vector<KeySym> none(static_cast<std::size_t>(per_), NoSymbol);
    for (const auto& [keysym, code] : lent_) XChangeKeyboardMapping(d, code, per_, none.data(), 1);
    XSync(d, False);
  }
  lent_.clear();
  sent_ = 0;
}

void TypeText(Display* d, const std::u16string& text, std::uint64_t flags, KeyLoan& loan) {
  if (!Usable(d) || text.empty()) return;
  const KeyMap map(d);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const std::vector<char32_t> chars = CodePoints(text);
  // Lends what the text needs before its first key, as far as spare key codes go, so that the
  // map changes once rather than between its keys.
  for (const char32_t c : chars) {
    const KeySym keysym = KeysymFor(c);
    KeyCode code = 0;
    bool shifted = false;
    if (keysym == NoSymbol || map.Find(keysym, &code, &shifted)) continue;
    if (!loan.CanLendWithoutGivingBack(d, keysym)) break;
    loan.Lend(d, keysym);
  }
  const HeldModifiers mods(d, flags);
  for (const char32_t c : chars) {
    const KeySym keysym = KeysymFor(c);
    if (keysym == NoSymbol) continue;
    KeyCode code = 0;
    bool shifted = false;
    if (!map.Find(keysym, &code, &shifted)) code = loan.Lend(d, keysym);
    if (code == 0) continue;
    const bool add_shift = shifted && (flags & kEventFlagMaskShift) == 0;
    if (add_shift) Key(d, shift, true);
    Key(d, code, true);
    Key(d, code, false);
    if (add_shift) Key(d, shift, false);
    loan.Sent(add_shift ? 4 : 2);
  }
}

bool PressKeyCode(Display* d, std::uint16_t key_code, std::uint64_t flags) {
  if (!Usable(d)) return false;
  for (const CodeKey& k : kCodeKeys) {
    if (k.code != key_code) continue;
    const KeyCode code = XKeysymToKeycode(d, k.keysym);
    if (code == 0) return false;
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
