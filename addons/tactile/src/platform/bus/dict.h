// Reading a D-Bus dictionary of variants (a{sv}): the form in which D-Bus services hand over
// options, properties and results (the portal's responses, mutter's window properties, KWin's
// screenshot results, an accessible object's properties). One walker, so that every layer reads
// an entry the same way and a malformed one the same way too.
//
// Thread safety: reads only the message it is given and keeps nothing.
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <string_view>

namespace tactile::platform::bus {

// Calls `each` with the key and an iterator on the value (inside the variant) of every entry of
// the a{sv} that `array` stands on, in their order. An entry whose key is not a string, or whose
// value is not a variant, is passed over; nothing is called where `array` does not stand on an
// array of entries.
void ForEachEntry(DBusMessageIter* array,
                  const std::function<void(std::string_view key, DBusMessageIter* value)>& each);

}  // namespace tactile::platform::bus
