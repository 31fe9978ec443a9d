#include "platform/gnome/gnome_seat.h"

#include <poll.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>

namespace tactile::platform::gnome {
namespace {

struct SeatWatch {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  std::uint32_t caps = 0;
};

void OnCapabilities(void* data, wl_seat*, std::uint32_t caps) {
  static_cast<SeatWatch*>(data)->caps = caps;
}
void OnName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {OnCapabilities, OnName};

void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
  auto* w = static_cast<SeatWatch*>(data);
  // The first seat: GNOME has one.
  if (w->seat != nullptr || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  w->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  wl_seat_add_listener(w->seat, &kSeatListener, w);
}
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

void Close(SeatWatch& w) {
  if (w.seat != nullptr) wl_seat_destroy(w.seat);
  if (w.registry != nullptr) wl_registry_destroy(w.registry);
  if (w.display != nullptr) wl_display_disconnect(w.display);
  w = SeatWatch{};
}

}  // namespace

bool WaitSeat(bool pointer, bool keyboard, std::chrono::milliseconds wait) {
  static SeatWatch w;
  if (w.display != nullptr && wl_display_get_error(w.display) != 0) Close(w);
  if (w.display == nullptr) {
    w.display = wl_display_connect(nullptr);
    if (w.display == nullptr) return false;
    w.registry = wl_display_get_registry(w.display);
    wl_registry_add_listener(w.registry, &kRegistryListener, &w);
    // The globals, then the seat's first capabilities.
    if (wl_display_roundtrip(w.display) < 0 || wl_display_roundtrip(w.display) < 0) {
      Close(w);
      return false;
    }
  }
  const std::uint32_t need = (pointer ? WL_SEAT_CAPABILITY_POINTER : 0) |
                             (keyboard ? WL_SEAT_CAPABILITY_KEYBOARD : 0);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // What arrived meanwhile, without blocking; a connection the compositor closed ends here.
    while (wl_display_prepare_read(w.display) != 0) {
      if (wl_display_dispatch_pending(w.display) < 0) {
        Close(w);
        return false;
      }
    }
    wl_display_flush(w.display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((w.caps & need) == need) {
      wl_display_cancel_read(w.display);
      return true;
    }
    if (left.count() <= 0) {
      wl_display_cancel_read(w.display);
      return false;
    }
    pollfd p{wl_display_get_fd(w.display), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      if (wl_display_read_events(w.display) < 0) {
        Close(w);
        return false;
      }
    } else {
      wl_display_cancel_read(w.display);
    }
    if (wl_display_dispatch_pending(w.display) < 0) {
      Close(w);
      return false;
    }
  }
}

}  // namespace tactile::platform::gnome
