// Opens the GNOME layer's session for one window (argv[1], the shell's window id) as the add-on
// does at its first input to that window, on the session bus of the environment, and drives it
// once: a pointer move, a click, a wheel step and a key. Prints one JSON line: {"ok": true,
// "node": n, "sent": true} or {"ok": false, "why": "..."}. One run is one start of the add-on.
#include <linux/input-event-codes.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/gnome/gnome_remote.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
    return 2;
  }
  std::string why;
  auto remote = tactile::platform::gnome::Remote::Open(std::strtoull(argv[1], nullptr, 10), &why);
  nlohmann::json out;
  out["ok"] = remote != nullptr;
  if (remote == nullptr) {
    out["why"] = why;
  } else {
    out["node"] = remote->node();
    out["sent"] = remote->MoveTo(10.5, 20.25) && remote->Button(BTN_LEFT, true) &&
                  remote->Button(BTN_LEFT, false) && remote->Wheel(1, 0) &&
                  remote->Keysym(0x61, true) && remote->Keysym(0x61, false);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
