// The clipboard of a GNOME Wayland session, through a remote desktop session of mutter's that
// has its clipboard enabled (EnableClipboard): the add-on reads the clipboard's text without a
// window or the focus, and sets texts of its own, which it serves to every client that asks
// (mutter's SelectionTransfer) until another client sets the clipboard.
//
// The session lives on a bus connection of its own, served by a thread of its own, so that
// texts are served between calls too; it is made on first use and ends with the process (and
// with it the texts it serves, as a copied text ends with the application that copied it).
//
// Thread safety: the functions are called under the desktop lock; the thread serves the texts
// under a lock of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tactile::platform::gnome::clip {

// Whether the clipboard session could be made; `why` says why not.
bool Available(std::string* why);
// The clipboard's text (served by another client, or the one the add-on set): none when it
// holds no text or its owner did not answer within `wait`.
std::optional<std::u16string> Text(std::chrono::milliseconds wait);
// Sets `text` as the clipboard's, served by the add-on; false when mutter refused it.
bool Own(const std::u16string& text);
// Leaves the clipboard empty.
void Clear();
// Counts the times the add-on's text was read since the last Own.
int Reads();
// Waits until the add-on's text (set last) was read, at most `bound`; true when it was.
bool WaitTaken(std::chrono::milliseconds bound);

}  // namespace tactile::platform::gnome::clip
