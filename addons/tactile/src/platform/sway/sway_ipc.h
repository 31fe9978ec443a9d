// The IPC of sway (and of compositors that speak it): the window tree, the outputs and commands,
// over the UNIX socket that SWAYSOCK names. Each function opens a connection of its own, asks one
// question and closes it, so nothing is shared between threads or calls.
//
// The tree is read into the few facts the Wayland layer needs: every view (a window of a client)
// with its container id, process, application id, title, shell (Wayland's xdg_shell or X's
// xwayland), the frame of its content in layout coordinates, and whether it is visible and
// focused; views are listed front to back as far as the tree tells (the focused one first, then
// floating views above tiled ones, each in the compositor's focus order).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tactile::platform::sway {

struct View {
  std::int64_t con_id = 0;
  std::int32_t pid = 0;
  std::string app_id;  // the Wayland application id, or the X class of an XWayland window
  std::string title;
  bool xwayland = false;
  Rect content;  // the client's own area, without the compositor's borders and title bar
  bool visible = false;
  bool focused = false;
  bool floating = false;
};

struct Output {
  std::string name;
  Rect rect;  // in layout coordinates
  double scale = 1;
};

// The socket's path from SWAYSOCK; empty when not set.
std::string SocketPath();

// The views of the tree; none when the socket cannot be reached or answers no tree.
std::optional<std::vector<View>> Views(std::chrono::milliseconds wait);

// The active outputs; none when the socket cannot be reached.
std::optional<std::vector<Output>> Outputs(std::chrono::milliseconds wait);

// Runs one command (such as "[con_id=5] focus"); true when the compositor reports success.
bool Command(const std::string& command, std::chrono::milliseconds wait);

// Parses the answer to GET_TREE (exposed for tests of the parser).
std::vector<View> ParseTree(const std::string& json);

}  // namespace tactile::platform::sway
