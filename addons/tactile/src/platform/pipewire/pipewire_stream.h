// Frames of a screen cast stream, read through PipeWire: the window streams that compositors
// offer (mutter's screen cast sessions, gnome_remote.h; KWin's screencast protocol,
// kwin_screencast.h).
//
// A stream keeps the newest frame it was sent: the compositor sends a window's stream a frame
// whenever the window changes, so once the first frame arrived (which takes a fraction of a
// second for a new stream) the newest one is the window as it is now, and a capture costs a
// copy. The process has one PipeWire connection, made on first use, whose thread takes the
// frames in.
//
// Thread safety: a Stream is used under the desktop lock; its frames are handed over from
// PipeWire's thread under a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tactile::platform::pw {

// One frame: RGBA rows, top to bottom, of the part of the buffer the stream marks as showing
// its source (a window's stream is a larger buffer with the window in a corner of it).
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Stream {
 public:
  // Connects to PipeWire node `node`; null with `why` set when PipeWire cannot be reached.
  static std::unique_ptr<Stream> Open(std::uint32_t node, std::string* why);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The newest frame, waiting at most `wait` for a first one; null when none came.
  std::shared_ptr<const Frame> Newest(std::chrono::milliseconds wait);
  // True once the stream ended or failed (it is then made anew).
  bool Broken() const;

  struct Impl;

 private:
  Stream() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tactile::platform::pw
