#include "platform/wayland/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/utf16.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace tactile::platform::wlclip {
namespace {

// The types the add-on offers its text as, and those it reads, the first offered winning.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};
// The largest text read from another client.
constexpr std::size_t kMaxRead = 64u << 20;

struct Offer {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::set<std::string> types;
};

// The connection and what it knows; every member under `mu`.
struct Board {
  std::mutex mu;
  std::condition_variable changed;
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  std::vector<std::unique_ptr<Offer>> offers;  // introduced, not yet destroyed
  Offer* selection = nullptr;                  // the clipboard's offer now, if another's
  bool selection_known = false;                // the first selection event arrived
  zwlr_data_control_source_v1* source = nullptr;  // the add-on's text while it is the clipboard's
  std::string text;                               // its UTF-8
  // The text of every source not yet cancelled: a reader that asked an earlier source (its
  // request crossed the new selection) gets that source's text, and counts for no later one.
  std::map<zwlr_data_control_source_v1*, std::string> texts;
  std::uint64_t taken = 0;                        // texts of the last Own read so far
  int wake = -1;                                  // eventfd that wakes the thread
  std::uint64_t sync_sent = 0, synced = 0;        // round trips asked for and answered
  bool lost = false;
};

Board& TheBoard() {
  static auto* b = new Board();  // never destroyed: the thread may run while the process ends
  return *b;
}

void DropOffer(Board& b, zwlr_data_control_offer_v1* o) {
  for (auto it = b.offers.begin(); it != b.offers.end(); ++it) {
    if ((*it)->offer == o) {
      if (b.selection == it->get()) b.selection = nullptr;
      zwlr_data_control_offer_v1_destroy(o);
      b.offers.erase(it);
      return;
    }
  }
}

void OfferType(void* data, zwlr_data_control_offer_v1*, const char* type) {
  static_cast<Offer*>(data)->types.insert(type);
}
const zwlr_data_control_offer_v1_listener kOfferListener = {OfferType};

void DeviceOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
  auto& b = *static_cast<Board*>(data);
  b.offers.push_back(std::make_unique<Offer>());
  b.offers.back()->offer = o;
  zwlr_data_control_offer_v1_add_listener(o, &kOfferListener, b.offers.back().get());
}
void DeviceSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
  auto& b = *static_cast<Board*>(data);
  // The previous offer is done with; so are offers introduced for the primary selection.
  std::vector<zwlr_data_control_offer_v1*> old;
  for (const auto& e : b.offers) {
    if (e->offer != o) old.push_back(e->offer);
  }
  for (auto* e : old) DropOffer(b, e);
  b.selection = nullptr;
  for (const auto& e : b.offers) {
    if (e->offer == o) b.selection = e.get();
  }
  b.selection_known = true;
  b.changed.notify_all();
}
void DeviceFinished(void* data, zwlr_data_control_device_v1*) {
  auto& b = *static_cast<Board*>(data);
  b.lost = true;
  b.changed.notify_all();
}
const zwlr_data_control_device_v1_listener kDeviceListener = {DeviceOffer, DeviceSelection,
                                                              DeviceFinished};

void SourceSend(void* data, zwlr_data_control_source_v1* source, const char*, int fd) {
  auto& b = *static_cast<Board*>(data);
  // A reader that stops reading holds the clipboard's thread for at most this long.
  constexpr auto kWriteWait = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto it = b.texts.find(source);
  const std::string text = it != b.texts.end() ? it->second : std::string();
  std::size_t done = 0;
  while (done < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the reader went away
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (source == b.source) ++b.taken;
  b.changed.notify_all();
}
void SourceCancelled(void* data, zwlr_data_control_source_v1* s) {
  auto& b = *static_cast<Board*>(data);
  zwlr_data_control_source_v1_destroy(s);
  b.texts.erase(s);
  if (b.source == s) {
    b.source = nullptr;
    b.text.clear();
  }
  b.changed.notify_all();
}
const zwlr_data_control_source_v1_listener kSourceListener = {SourceSend, SourceCancelled};

void BindGlobal(void* data, wl_registry* r, std::uint32_t name, const char* interface,
                std::uint32_t) {
  auto& b = *static_cast<Board*>(data);
  const std::string i = interface;
  if (i == wl_seat_interface.name && b.seat == nullptr) {
    b.seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
  } else if (i == zwlr_data_control_manager_v1_interface.name) {
    b.manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void ForgetGlobal(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {BindGlobal, ForgetGlobal};

// Serves the connection: reads and handles its events, taking the lock for each batch. Once the
// connection is lost (or the board dropped it), it leaves the board without it and closes it.
void Serve(Board* b, wl_display* d) {
  const auto lose = [&](std::lock_guard<std::mutex>&) {
    if (b->display == d) {
      b->display = nullptr;
      b->lost = true;
      b->changed.notify_all();
    }
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(b->mu);
      if (b->display != d) break;
      while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
      wl_display_flush(d);
    }
    pollfd p[2] = {{wl_display_get_fd(d), POLLIN, 0}, {b->wake, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    bool read_failed = false;
    if (n > 0 && (p[0].revents & POLLIN) != 0) {
      read_failed = wl_display_read_events(d) < 0;
    } else {
      wl_display_cancel_read(d);
    }
    if (n > 0 && (p[1].revents & POLLIN) != 0) {
      std::uint64_t v;
      (void)!::read(b->wake, &v, sizeof v);
    }
    std::lock_guard<std::mutex> lock(b->mu);
    // A board that dropped the connection meanwhile also dropped the objects its events are for.
    if (b->display != d) break;
    if (read_failed || wl_display_dispatch_pending(d) < 0 ||
        (p[0].revents & (POLLHUP | POLLERR)) != 0) {
      lose(lock);
      break;
    }
  }
  // Nothing of the board refers to the connection any more.
  wl_display_disconnect(d);
}

void Wake(Board& b) {
  const std::uint64_t one = 1;
  (void)!::write(b.wake, &one, sizeof one);
}

void Synced(void* data, wl_callback* cb, std::uint32_t) {
  auto& b = *static_cast<Board*>(data);
  wl_callback_destroy(cb);
  ++b.synced;
  b.changed.notify_all();
}
const wl_callback_listener kSyncListener = {Synced};

// Returns once the compositor has carried out the requests sent before (a selection set here
// then reaches every client before the paste keys sent on another connection), at most 1 s.
void Settle(Board& b, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t want = ++b.sync_sent;
  wl_callback_add_listener(wl_display_sync(b.display), &kSyncListener, &b);
  wl_display_flush(b.display);
  Wake(b);
  b.changed.wait_for(lock, std::chrono::seconds(1), [&] { return b.synced >= want || b.lost; });
}

// Opens the connection where none is (or it was lost); under the lock. False without data
// control.
bool Ready(Board& b, std::unique_lock<std::mutex>& lock) {
  if (b.display != nullptr && !b.lost) return true;
  // A lost connection's objects are dropped with it; its thread closes it at its next turn,
  // seeing it is no longer the board's.
  b.display = nullptr;
  Wake(b);
  b.offers.clear();
  b.selection = nullptr;
  b.selection_known = false;
  b.source = nullptr;
  b.text.clear();
  b.texts.clear();
  b.seat = nullptr;
  b.manager = nullptr;
  b.device = nullptr;
  b.lost = false;
  b.synced = b.sync_sent;
  if (b.wake < 0) b.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) return false;
  wl_registry* r = wl_display_get_registry(d);
  wl_registry_add_listener(r, &kRegistryListener, &b);
  if (wl_display_roundtrip(d) < 0 || b.manager == nullptr || b.seat == nullptr) {
    wl_registry_destroy(r);
    wl_display_disconnect(d);
    b.manager = nullptr;
    b.seat = nullptr;
    return false;
  }
  wl_registry_destroy(r);
  b.device = zwlr_data_control_manager_v1_get_data_device(b.manager, b.seat);
  zwlr_data_control_device_v1_add_listener(b.device, &kDeviceListener, &b);
  // The first selection event arrives in answer to the device.
  if (wl_display_roundtrip(d) < 0) {
    wl_display_disconnect(d);
    return false;
  }
  b.display = d;
  std::thread(Serve, &b, d).detach();
  (void)lock;
  return true;
}

// Reads everything from `fd` until its end, `deadline` or kMaxRead; none on a timeout.
std::optional<std::string> ReadAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > kMaxRead) return std::nullopt;
  }
}

}  // namespace

bool Available() {
  Board& b = TheBoard();
  std::unique_lock<std::mutex> lock(b.mu);
  return Ready(b, lock);
}

std::optional<std::u16string> Text(std::chrono::milliseconds wait) {
  Board& b = TheBoard();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int read_end = -1;
  {
    std::unique_lock<std::mutex> lock(b.mu);
    if (!Ready(b, lock)) return std::nullopt;
    if (b.source != nullptr) return Utf8ToUtf16(b.text);
    if (b.selection == nullptr) return std::nullopt;
    const char* type = nullptr;
    for (const char* t : kTextTypes) {
      if (b.selection->types.contains(t)) {
        type = t;
        break;
      }
    }
    if (type == nullptr) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    zwlr_data_control_offer_v1_receive(b.selection->offer, type, fds[1]);
    wl_display_flush(b.display);
    ::close(fds[1]);
    read_end = fds[0];
  }
  Wake(b);
  auto bytes = ReadAll(read_end, deadline);
  ::close(read_end);
  if (!bytes) return std::nullopt;
  std::u16string text = Utf8ToUtf16(*bytes);
  return text;
}

void Clear() {
  Board& b = TheBoard();
  std::unique_lock<std::mutex> lock(b.mu);
  if (!Ready(b, lock)) return;
  zwlr_data_control_device_v1_set_selection(b.device, nullptr);
  if (b.source != nullptr) {
    zwlr_data_control_source_v1_destroy(b.source);
    b.texts.erase(b.source);
  }
  b.source = nullptr;
  b.text.clear();
  Settle(b, lock);
}

bool Own(const std::u16string& text) {
  Board& b = TheBoard();
  std::unique_lock<std::mutex> lock(b.mu);
  if (!Ready(b, lock)) return false;
  zwlr_data_control_source_v1* s = zwlr_data_control_manager_v1_create_data_source(b.manager);
  zwlr_data_control_source_v1_add_listener(s, &kSourceListener, &b);
  for (const char* t : kTextTypes) zwlr_data_control_source_v1_offer(s, t);
  zwlr_data_control_device_v1_set_selection(b.device, s);
  // The earlier source is cancelled by the compositor; until then it serves the new text too.
  b.source = s;
  b.text = Utf16ToUtf8Lossy(text);
  b.texts[s] = b.text;
  b.taken = 0;
  Settle(b, lock);
  return true;
}

bool WaitTaken(std::chrono::milliseconds bound) {
  Board& b = TheBoard();
  std::unique_lock<std::mutex> lock(b.mu);
  return b.changed.wait_for(lock, bound, [&] { return b.taken > 0 || b.lost; }) && b.taken > 0;
}

}  // namespace tactile::platform::wlclip
