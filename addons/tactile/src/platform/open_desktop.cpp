// The one place that knows every family: which desktop this session has. It stands above all of
// them (each family knows only the rooms below it), so it is built with the add-on itself.
#include <cstdlib>
#include <memory>

#include "platform/desktop.h"
#include "platform/fake/fake_desktop.h"
#include "platform/gnome/gnome_desktop.h"
#include "platform/kwin/kwin_desktop.h"
#include "platform/sway/wayland_desktop.h"
#include "platform/x11/linux_desktop.h"

namespace tactile::platform {

std::shared_ptr<Desktop> OpenDesktop() {
  const char* scenario = std::getenv("TACTILE_FAKE_DESKTOP");
  if (scenario != nullptr) {
    return std::make_shared<FakeDesktop>(scenario, std::getenv("TACTILE_FAKE_EVENTS"));
  }
  if (WaylandSession()) return std::make_shared<WaylandDesktop>();
  if (KwinSession()) return std::make_shared<KwinDesktop>();
  if (GnomeSession()) return std::make_shared<GnomeDesktop>();
  return OpenLinuxDesktop();
}

int DesktopNotificationFd() {
  return std::getenv("TACTILE_FAKE_DESKTOP") == nullptr ? LinuxDesktopNotificationFd() : -1;
}

Drained DrainDesktop() {
  if (std::getenv("TACTILE_FAKE_DESKTOP") != nullptr) return Drained::kAll;
  return DrainLinuxDesktop(kDrainBudget);
}

}  // namespace tactile::platform
