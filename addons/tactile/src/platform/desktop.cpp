#include "platform/desktop.h"

#include <thread>

namespace tactile::platform {

void Desktop::ReleaseValue(AttrValue& value) {
  for (Element e : value.elements) {
    if (e != 0) Release(e);
  }
  value = AttrValue{};
}

bool Desktop::WaitPasteboardTaken(std::chrono::milliseconds bound) {
  std::this_thread::sleep_for(bound);
  return false;
}

}  // namespace tactile::platform
