#include "platform/x11/linux_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/x11/linux_x11.h"
#include "platform/utf16.h"

namespace tactile::platform::clipboard {
namespace {

// One connection and the thread that serves it. The thread holds it too, so it outlives the
// moment the process drops it after its server went away.
struct Owner {
  Display* d = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, plain_utf8 = 0, incr = 0, reply = 0;
  std::size_t max_bytes = 0;

  std::mutex mu;  // guards the connection and everything below
  std::condition_variable cv;
  bool owning = false;
  std::string utf8_text;
  std::uint64_t generation = 0;  // counts Own calls
  // The X clients (resource-id bases) that read the text of the current generation.
  std::set<unsigned long> readers;
  std::uint64_t asked = 0, answered = 0;  // conversions of another owner's text
  std::optional<std::string> conversion;
  // A conversion that arrives in pieces (INCR): what came so far; `progress` counts pieces.
  bool in_pieces = false;
  std::string incr_text;
  std::uint64_t progress = 0;
  // Handing the text over to a clipboard manager when the process ends.
  Atom manager = 0, save_targets = 0, save_property = 0;
  bool saved = false;
  bool ended = false;
};

// The client part of a resource id: ids of windows that one X client made share it.
unsigned long ClientOf(Display* d, unsigned long id) {
  const XID mask = reinterpret_cast<_XPrivDisplay>(d)->private4;
  return id & ~mask;
}

// How long reading a text that comes in pieces may take in all.
constexpr std::chrono::seconds kPiecesBound{10};
// How long the end of the process waits for a clipboard manager to take the text over.
constexpr std::chrono::seconds kHandOverBound{1};

std::mutex g_mu;                                                 // guards g_owner
std::shared_ptr<Owner>* g_owner = new std::shared_ptr<Owner>();  // kept for the process's life

void Answer(Owner& o, const XSelectionRequestEvent& r) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = r.display;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  const Atom property = r.property != None ? r.property : r.target;  // obsolete requestors
  if (o.owning && r.selection == o.clipboard) {
    if (r.target == o.targets) {
      const Atom offered[] = {o.targets, o.utf8, o.plain_utf8, o.text, XA_STRING};
      XChangeProperty(o.d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 5);
      reply.xselection.property = property;
    } else if (r.target == o.utf8 || r.target == o.plain_utf8 || r.target == o.text ||
               r.target == XA_STRING) {
      std::string bytes = o.utf8_text;
      Atom type = r.target == o.plain_utf8 ? o.plain_utf8 : o.utf8;
      if (r.target == XA_STRING) {
        // Latin-1, with "?" for what it cannot hold.
        bytes.clear();
        for (char16_t u : Utf8ToUtf16(o.utf8_text)) bytes.push_back(u < 0x100 ? char(u) : '?');
        type = XA_STRING;
      }
      if (bytes.size() <= o.max_bytes) {
        XChangeProperty(o.d, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        reply.xselection.property = property;
        o.readers.insert(ClientOf(o.d, r.requestor));
        o.cv.notify_all();
      }
    }
  }
  XSendEvent(o.d, r.requestor, False, NoEventMask, &reply);
  XFlush(o.d);
}

void Finish(Owner& o, std::optional<std::string> text) {
  o.conversion = std::move(text);
  o.in_pieces = false;
  o.incr_text.clear();
  o.answered = o.asked;
  o.cv.notify_all();
}

void Converted(Owner& o, const XSelectionEvent& e) {
  if (e.property == None) return Finish(o, std::nullopt);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  if (XGetWindowProperty(o.d, o.window, e.property, 0, static_cast<long>(o.max_bytes / 4 + 1),
                         False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success) {
    if (type == o.incr) {
      // The text comes in pieces: each one is put on the property once the last was taken
      // (deleted), and an empty piece ends it.
      if (data != nullptr) XFree(data);
      o.in_pieces = true;
      o.incr_text.clear();
      ++o.progress;
      XDeleteProperty(o.d, o.window, e.property);
      XFlush(o.d);
      return;
    }
    if (data != nullptr && format == 8 && after == 0) {
      text.emplace(reinterpret_cast<const char*>(data), count);
    }
  }
  if (data != nullptr) XFree(data);
  XDeleteProperty(o.d, o.window, e.property);
  Finish(o, std::move(text));
}

// A piece of an INCR conversion arrived on the reply property.
void Piece(Owner& o, const XPropertyEvent& e) {
  if (!o.in_pieces || e.atom != o.reply || e.state != PropertyNewValue) return;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read =
      XGetWindowProperty(o.d, o.window, o.reply, 0, static_cast<long>(o.max_bytes / 4 + 1), True,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success;
  ++o.progress;
  o.cv.notify_all();
  if (!read || format != 8 || after != 0 || o.incr_text.size() + count > o.max_bytes) {
    if (data != nullptr) XFree(data);
    return Finish(o, std::nullopt);
  }
  if (count == 0) {
    if (data != nullptr) XFree(data);
    return Finish(o, std::move(o.incr_text));
  }
  o.incr_text.append(reinterpret_cast<const char*>(data), count);
  XFree(data);
  XFlush(o.d);  // the deletion tells the owner to send the next piece
}

void Handle(Owner& o, XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      Answer(o, ev.xselectionrequest);
      break;
    case SelectionClear:
      // Another application took the clipboard (or the add-on emptied it): nothing to serve.
      if (ev.xselectionclear.selection == o.clipboard &&
          XGetSelectionOwner(o.d, o.clipboard) != o.window) {
        o.owning = false;
        o.utf8_text.clear();
      }
      break;
    case SelectionNotify:
      if (ev.xselection.selection == o.clipboard) Converted(o, ev.xselection);
      if (ev.xselection.selection == o.manager) {
        o.saved = true;  // the manager has taken the text (or refused it): either way, done
        o.cv.notify_all();
      }
      break;
    case PropertyNotify:
      if (ev.xproperty.window == o.window) Piece(o, ev.xproperty);
      break;
    default:
      break;
  }
}

void Serve(std::shared_ptr<Owner> o) {
  for (;;) {
    pollfd p{ConnectionNumber(o->d), POLLIN, 0};
    poll(&p, 1, 100);
    std::lock_guard<std::mutex> lock(o->mu);
    while (!x11::Lost(o->d) && XPending(o->d) > 0) {
      XEvent ev;
      XNextEvent(o->d, &ev);
      Handle(*o, ev);
    }
    if (x11::Lost(o->d)) {
      o->owning = false;
      o->ended = true;
      o->cv.notify_all();
      return;
    }
  }
}

// When the process ends while the add-on serves the user's earlier text (which it took over from
// the application that copied it, X having no way to give an application its ownership back),
// the text is handed to the clipboard manager, where one runs, as applications hand theirs over
// when they quit (the CLIPBOARD_MANAGER selection's SAVE_TARGETS conversion); the owner thread
// serves the manager's requests meanwhile. Without a manager the text ends with the process.
void HandOver() {
  std::shared_ptr<Owner> o;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    o = *g_owner;
  }
  if (!o) return;
  std::unique_lock<std::mutex> lock(o->mu);
  if (o->ended || x11::Lost(o->d) || !o->owning ||
      XGetSelectionOwner(o->d, o->clipboard) != o->window ||
      XGetSelectionOwner(o->d, o->manager) == None) {
    return;
  }
  const Atom kept[] = {o->utf8, o->plain_utf8, XA_STRING};
  XChangeProperty(o->d, o->window, o->save_property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kept), 3);
  o->saved = false;
  XConvertSelection(o->d, o->manager, o->save_targets, o->save_property, o->window, CurrentTime);
  XFlush(o->d);
  o->cv.wait_for(lock, kHandOverBound, [&] { return o->saved || o->ended; });
}

// The live owner, opened when there is none.
std::shared_ptr<Owner> Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::shared_ptr<Owner>& current = *g_owner;
  if (current) {
    std::lock_guard<std::mutex> olock(current->mu);
    if (!current->ended && !x11::Lost(current->d)) return current;
  }
  current.reset();
  Display* d = x11::OpenDisplay();
  if (d == nullptr) return nullptr;
  auto o = std::make_shared<Owner>();
  o->d = d;
  o->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, o->window, PropertyChangeMask);
  o->clipboard = XInternAtom(d, "CLIPBOARD", False);
  o->targets = XInternAtom(d, "TARGETS", False);
  o->utf8 = XInternAtom(d, "UTF8_STRING", False);
  o->text = XInternAtom(d, "TEXT", False);
  o->plain_utf8 = XInternAtom(d, "text/plain;charset=utf-8", False);
  o->incr = XInternAtom(d, "INCR", False);
  o->reply = XInternAtom(d, "TACTILE_CLIPBOARD", False);
  o->manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  o->save_targets = XInternAtom(d, "SAVE_TARGETS", False);
  o->save_property = XInternAtom(d, "TACTILE_SAVE_TARGETS", False);
  const long extended = XExtendedMaxRequestSize(d);
  const long words = extended > 0 ? extended : XMaxRequestSize(d);
  o->max_bytes = static_cast<std::size_t>(words) * 4 - 1024;
  XSync(d, False);
  if (x11::Lost(d)) return nullptr;
  std::thread(Serve, o).detach();
  current = o;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(HandOver); });
  return o;
}

}  // namespace

std::optional<std::u16string> Text(std::chrono::milliseconds wait) {
  const std::shared_ptr<Owner> o = Current();
  if (!o) return std::nullopt;
  std::unique_lock<std::mutex> lock(o->mu);
  const Window owner = XGetSelectionOwner(o->d, o->clipboard);
  if (owner == None) return std::nullopt;
  if (owner == o->window && o->owning) return Utf8ToUtf16(o->utf8_text);
  const std::uint64_t ticket = ++o->asked;
  o->in_pieces = false;
  o->incr_text.clear();
  XDeleteProperty(o->d, o->window, o->reply);
  XConvertSelection(o->d, o->clipboard, o->utf8, o->reply, o->window, CurrentTime);
  XFlush(o->d);
  // A text in pieces may take longer than `wait` as a whole: the wait starts again with each
  // piece, up to kPiecesBound.
  const auto hard = std::chrono::steady_clock::now() + kPiecesBound;
  for (;;) {
    const std::uint64_t seen = o->progress;
    const auto until = std::min(hard, std::chrono::steady_clock::now() + wait);
    if (o->cv.wait_until(lock, until, [&] {
          return o->answered >= ticket || o->ended || o->progress != seen;
        })) {
      if (o->answered >= ticket || o->ended) break;
      continue;  // a piece came
    }
    o->in_pieces = false;  // given up: pieces that still come are dropped
    o->incr_text.clear();
    return std::nullopt;
  }
  if (o->answered < ticket || !o->conversion) return std::nullopt;
  return Utf8ToUtf16(*o->conversion);
}

void Clear() {
  const std::shared_ptr<Owner> o = Current();
  if (!o) return;
  std::lock_guard<std::mutex> lock(o->mu);
  XSetSelectionOwner(o->d, o->clipboard, None, CurrentTime);
  o->owning = false;
  o->utf8_text.clear();
  XSync(o->d, False);
}

bool Own(const std::u16string& text) {
  const std::shared_ptr<Owner> o = Current();
  if (!o) return false;
  std::lock_guard<std::mutex> lock(o->mu);
  o->utf8_text = Utf16ToUtf8Lossy(text);
  o->owning = true;
  ++o->generation;
  o->readers.clear();
  XSetSelectionOwner(o->d, o->clipboard, o->window, CurrentTime);
  // The server has made the add-on the owner before any key that pastes is sent.
  XSync(o->d, False);
  return XGetSelectionOwner(o->d, o->clipboard) == o->window;
}

bool WaitTaken(std::chrono::milliseconds bound, unsigned long reader_window) {
  std::shared_ptr<Owner> o;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    o = *g_owner;
  }
  if (!o) return false;
  std::unique_lock<std::mutex> lock(o->mu);
  const auto taken = [&] {
    if (reader_window == 0) return !o->readers.empty();
    return o->readers.count(ClientOf(o->d, reader_window)) != 0;
  };
  return o->cv.wait_for(lock, bound, [&] { return taken() || o->ended || !o->owning; }) && taken();
}

}  // namespace tactile::platform::clipboard
