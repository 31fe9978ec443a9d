#include "platform/desktop.h"

namespace tactile::platform {

void Desktop::ReleaseValue(AttrValue& value) {
  for (Element e : value.elements) {
    if (e != 0) Release(e);
  }
  value = AttrValue{};
}

}  // namespace tactile::platform
