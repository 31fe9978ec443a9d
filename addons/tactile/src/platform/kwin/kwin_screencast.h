// Window capture on KWin through its screencast protocol (zkde_screencast_unstable_v1): KWin
// renders one window by itself into a PipeWire stream (pipewire_stream.h), and sends the stream a
// frame whenever the window changes. The add-on keeps each window's stream while the window lives
// and the process runs, so that a capture after the first costs a copy of the newest frame (the
// screenshot interface, kwin_capture.h, renders the window anew and hands it over through a pipe
// at every call). KWin offers the protocol only to the programs that a .desktop file lists for it
// (X-KDE-Wayland-Interfaces); without it Offered() is false and capture goes through the
// screenshot interface.
//
// The process has one connection for its streams, opened on first use and anew once KWin closed
// it (also while it was idle: the socket's hang-up tells). A stream that KWin closed (the window
// went) or that broke is ended at the next capture, and made anew at the next capture of its
// window; past kMaxStreams the stream captured longest ago is ended.
//
// Thread safety: used under the desktop lock (linux_desktop.h) only, from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace tactile::platform::kwin {

class Screencast {
 public:
  ~Screencast();
  Screencast(const Screencast&) = delete;
  Screencast& operator=(const Screencast&) = delete;

  static constexpr std::size_t kMaxStreams = 8;

  bool Lost() const;
  // Whether KWin offers this process the protocol (it hides it from programs it does not grant it).
  bool Offered() const;

  // The pixels of window `id` (KWin's internal id) without KWin's decoration, from the newest
  // frame of its stream, scaled to width x height by repeating or skipping pixels; a new stream
  // waits at most `wait` for its first frame. Null when KWin refuses the stream, PipeWire cannot
  // be reached or no frame came.
  std::shared_ptr<const Image> Capture(const std::string& id, std::uint64_t width,
                                       std::uint64_t height, std::chrono::milliseconds wait);

  struct Impl;

 private:
  friend Screencast* SharedScreencast();
  Screencast();
  bool Open();

  std::unique_ptr<Impl> impl_;
};

// The process's screencast connection, made on first use and again after it was lost; null when
// KWin cannot be reached.
Screencast* SharedScreencast();

}  // namespace tactile::platform::kwin
