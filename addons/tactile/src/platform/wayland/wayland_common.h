// WaylandCommon: what the Wayland layers (wayland_desktop.h for wlroots compositors,
// kwin_desktop.h for KWin) share, whatever the compositor: accessibility through AT-SPI as on X
// (a LinuxDesktop inside, which also holds the desktop lock), with the process of every element
// handed out; the table of synthesised events each layer posts itself, and the one dispatch of
// them over a layer's devices (PostSynthEvent, with the layer's InputSteps); the clipboard
// through data control (wayland_clipboard.h), or X's selection where the compositor offers none;
// PNG encoding of the images capture makes. A layer adds the window list, positions, input and capture.
//
// Thread safety: as LinuxDesktop's, whose lock it holds for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/x11/linux_desktop.h"
#include "platform/synth_events.h"

namespace tactile::platform {

// One layer's steps for posting a synthesised event through its devices (PostSynthEvent). A
// step that answers false found its device failed, which stops the call's input (`stopped`).
struct InputSteps {
  bool* stopped = nullptr;                   // the call's input stopped (the layer's flag)
  std::set<std::uint32_t>* buttons_down = nullptr;  // buttons this call pressed
  bool ready = false;                        // the layer's input connection is there
  bool targeted = false;                     // this call's input has a window to go to
  // Whether input may go now (and, with a point, whether the point lies on the window); marks
  // the call stopped where not.
  std::function<bool(const Point* at)> may_post;
  // The pointer to a point, for a press, a move or a scroll.
  std::function<bool(Point at)> move;
  // Before a release: the pointer to the release's point where the layer moves it then, which
  // asks may_post itself, since a release goes whatever happened since.
  std::function<void(Point at)> release_move;
  std::function<bool(std::uint32_t button, bool down)> button;
  std::function<bool(std::int32_t dy, std::int32_t dx)> wheel;
  // After a batch of pointer events: waits until the compositor has handled them.
  std::function<bool()> flush;
  // A key event's whole stroke (its key code, else its text, with its flags); `before_keys`
  // readies the keyboard first where the layer needs to.
  std::function<bool()> before_keys;
  std::function<bool(const SynthEvents::Record& r)> keys;
};

// The one dispatch of a synthesised event over a layer's devices: a release goes whatever
// happened since (a button this call pressed never stays down); anything else only while the call
// is not stopped and has its window, a press or a scroll only at a point on it, a move with a
// button held (a drag) to wherever it ends; a key event's stroke goes with its key-down. Nothing
// for an event released already (`r` null).
void PostSynthEvent(const SynthEvents::Record* r, const InputSteps& steps);

class WaylandCommon : public Desktop {
 public:
  ~WaylandCommon() override = default;
  WaylandCommon(const WaylandCommon&) = delete;
  WaylandCommon& operator=(const WaylandCommon&) = delete;

  void StartSharedApplication() override {}

  Element CreateApplicationElement(std::int32_t pid) override;
  void SetMessagingTimeout(Element element, float seconds) override;
  int CopyAttributeValue(Element element, const std::string& attribute, AttrValue* out) override;
  int IsAttributeSettable(Element element, const std::string& attribute, bool* settable) override;
  int SetAttributeValue(Element element, const std::string& attribute,
                        const SetValue& value) override;
  int PerformAction(Element element, const std::string& action) override;
  Element Retain(Element element) override;
  void Release(Element element) override;

  EventSource CreateEventSource(std::uint32_t state_id) override;
  void ReleaseEventSource(EventSource source) override;
  Event CreateMouseEvent(EventSource source, std::uint32_t type, Point location,
                         std::int32_t button) override;
  Event CreateKeyboardEvent(EventSource source, std::uint16_t key_code, bool key_down) override;
  Event CreateScrollWheelEvent(EventSource source, std::uint32_t units, std::uint32_t wheel_count,
                               std::int32_t wheel1, std::int32_t wheel2) override;
  void KeyboardSetUnicodeString(Event event, const std::u16string& text) override;
  void SetIntegerValueField(Event, std::uint32_t, std::int64_t) override {}
  void SetFlags(Event event, std::uint64_t flags) override;
  void SetLocation(Event event, Point location) override;
  void ReleaseEvent(Event event) override;

  std::optional<std::u16string> PasteboardString() override;
  void PasteboardClear() override;
  void PasteboardSetString(const std::u16string& text) override;
  // Waits until a client has read the text, then until the target process has turned its main
  // loop a few times more (GTK drops a text it is still reading when the clipboard changes).
  bool WaitPasteboardTaken(std::chrono::milliseconds bound) override;

  bool EncodePng(const Image& image, std::vector<std::uint8_t>* out) override;

  bool AxPositionsInWindowSpace() override { return true; }
  // Every toolkit gives window-relative extents on Wayland; XWayland clients keep X's.
  bool AxPositionsRelativeToWindow(Element window) override;
  std::u16string PasteKeys() override { return u"ctrl+v"; }
  // The tree is the accessibility bus's, read by the inner layer.
  void ExpectIndexWalk(std::int64_t index) override { inner_->ExpectIndexWalk(index); }

 protected:
  WaylandCommon();
  // Whether the process's windows are XWayland's (then the X layer lists and captures them).
  virtual bool OnX(std::int32_t pid) = 0;
  // The process of an element handed out; 0 when unknown.
  std::int32_t PidOf(Element element) const;
  // Returns once the application of `pid` has taken in the pointer or keyboard its seat gained
  // just now (a headless seat, or one without a mouse, has none before the add-on's device):
  // every client is told so at once and makes its own pointer or keyboard object a few turns of
  // its main loop later (its answers on the accessibility bus tell), and input sent before that
  // reaches nobody, without an error.
  static void AwaitNewDevices(std::int32_t pid);
  // Adds the X layer's windows (XWayland's clients) to a list or to capture's content.
  void AppendXWindows(std::uint32_t options, std::uint32_t relative_to,
                      std::vector<WindowListEntry>* list);
  void AppendXContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                      ShareableContent* content);

  std::shared_ptr<LinuxDesktop> inner_;  // first member: holds the desktop lock
  SynthEvents events_;
  std::int32_t target_pid_ = 0;  // the process this call's input goes to

 private:
  std::map<Element, std::int32_t> element_pids_;  // the process of each element handed out
};

}  // namespace tactile::platform
