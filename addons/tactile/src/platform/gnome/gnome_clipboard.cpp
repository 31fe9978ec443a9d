#include "platform/gnome/gnome_clipboard.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/bus/dict.h"
#include "platform/utf16.h"

namespace tactile::platform::gnome::clip {
namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionIface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 2000;
// The text types the add-on offers, and those it reads, in the order it asks for them.
constexpr const char* kOffered[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                    "TEXT", "STRING"};
constexpr const char* kRead[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
// The most the add-on reads of another client's text.
constexpr std::size_t kMaxText = 16u << 20;

struct Clip {
  DBusConnection* c = nullptr;
  std::string session;
  int wake = -1;
  std::thread thread;
  std::mutex m;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::optional<std::string> served;  // the add-on's text while it owns the clipboard
  std::vector<std::string> offered;   // the types the clipboard's owner offers
  int reads = 0;
  bool broken = false;
};

DBusMessage* Call(DBusConnection* c, const std::string& session, const char* method) {
  return dbus_message_new_method_call(kService, session.c_str(), kSessionIface, method);
}

DBusMessage* Send(DBusConnection* c, DBusMessage* m, std::string* why) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &error);
  dbus_message_unref(m);
  if (reply == nullptr && why != nullptr) {
    *why = std::string(error.name ? error.name : "no answer") + (error.message ? ": " : "") +
           (error.message ? error.message : "");
  }
  dbus_error_free(&error);
  return reply;
}

// Appends a{sv} holding "mime-types" (omitted when `types` is empty).
void AppendMimeTypes(DBusMessage* m, const std::vector<const char*>& types) {
  DBusMessageIter it, dict, entry, variant, array;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  if (!types.empty()) {
    const char* key = "mime-types";
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
    for (const char* t : types) dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &t);
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(&it, &dict);
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// SelectionOwnerChanged and SelectionTransfer, on the clipboard's thread.
DBusHandlerResult OnMessage(DBusConnection* c, DBusMessage* m, void* data) {
  auto* clip = static_cast<Clip*>(data);
  if (dbus_message_is_signal(m, kSessionIface, "SelectionTransfer")) {
    const char* mime = nullptr;
    dbus_uint32_t serial = 0;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &mime, DBUS_TYPE_UINT32, &serial,
                               DBUS_TYPE_INVALID)) {
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    std::optional<std::string> text;
    {
      std::lock_guard lock(clip->m);
      text = clip->served;
    }
    bool written = false;
    if (text) {
      DBusMessage* call = Call(c, clip->session, "SelectionWrite");
      dbus_message_append_args(call, DBUS_TYPE_UINT32, &serial, DBUS_TYPE_INVALID);
      if (DBusMessage* reply = Send(c, call, nullptr)) {
        int fd = -1;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID) &&
            fd >= 0) {
          const int flags = fcntl(fd, F_GETFL);
          if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
          written = WriteAll(fd, *text);
          close(fd);
        }
        dbus_message_unref(reply);
      }
    }
    DBusMessage* done = Call(c, clip->session, "SelectionWriteDone");
    const dbus_bool_t success = written ? TRUE : FALSE;
    dbus_message_append_args(done, DBUS_TYPE_UINT32, &serial, DBUS_TYPE_BOOLEAN, &success,
                             DBUS_TYPE_INVALID);
    dbus_message_set_no_reply(done, TRUE);
    dbus_connection_send(c, done, nullptr);
    dbus_message_unref(done);
    if (written) {
      std::lock_guard lock(clip->m);
      ++clip->reads;
      clip->cv.notify_all();
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_signal(m, kSessionIface, "SelectionOwnerChanged")) {
    DBusMessageIter it;
    bool ours = false;
    std::vector<std::string> types;
    if (dbus_message_iter_init(m, &it)) {
      bus::ForEachEntry(&it, [&](std::string_view k, DBusMessageIter* value) {
        if (k == "session-is-owner" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t b = FALSE;
          dbus_message_iter_get_basic(value, &b);
          ours = b;
        } else if (k == "mime-types" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_ARRAY) {
          DBusMessageIter a;
          dbus_message_iter_recurse(value, &a);
          while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING) {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&a, &s);
            if (s) types.emplace_back(s);
            dbus_message_iter_next(&a);
          }
        }
      });
    }
    std::lock_guard lock(clip->m);
    if (!ours) clip->served.reset();
    clip->offered = std::move(types);
    clip->cv.notify_all();
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Serve(Clip* clip) {
  for (;;) {
    int fd = -1;
    dbus_connection_get_unix_fd(clip->c, &fd);
    pollfd fds[2] = {{fd, POLLIN, 0}, {clip->wake, POLLIN, 0}};
    // Messages a blocking call read in while it waited for its answer are already queued.
    const bool queued = dbus_connection_get_dispatch_status(clip->c) == DBUS_DISPATCH_DATA_REMAINS;
    poll(fds, 2, queued ? 0 : 1000);
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t n = 0;
      if (read(clip->wake, &n, sizeof n) < 0) {
        // Nothing to take: the tasks below are run all the same.
      }
    }
    if (!dbus_connection_read_write(clip->c, 0)) {
      std::lock_guard lock(clip->m);
      clip->broken = true;
      clip->served.reset();
    }
    while (dbus_connection_dispatch(clip->c) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(clip->m);
      tasks.swap(clip->tasks);
    }
    for (auto& t : tasks) t();
  }
}

// The process's clipboard session, made on first use; null when it cannot be made.
Clip* TheClip(std::string* why) {
  static Clip* clip = nullptr;
  static std::string failure;
  if (clip != nullptr) return clip;
  if (!failure.empty()) {
    if (why) *why = failure;
    return nullptr;
  }
  auto fail = [&](const std::string& text) -> Clip* {
    if (why) *why = text;
    return nullptr;
  };
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return fail("no session bus");
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (c == nullptr) return fail("the session bus cannot be reached");
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  std::string text;
  DBusMessage* reply = Send(
      c, dbus_message_new_method_call(kService, "/org/gnome/Mutter/RemoteDesktop", kService,
                                      "CreateSession"),
      &text);
  const char* path = nullptr;
  if (reply == nullptr ||
      !dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
    if (reply) dbus_message_unref(reply);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return fail("mutter's remote desktop refused a clipboard session: " + text);
  }
  auto* made = new Clip();
  made->c = c;
  made->session = path;
  dbus_message_unref(reply);
  const std::string rule = "type='signal',interface='org.gnome.Mutter.RemoteDesktop.Session',path='" +
                           made->session + "'";
  dbus_bus_add_match(c, rule.c_str(), nullptr);
  dbus_connection_add_filter(c, OnMessage, made, nullptr);
  DBusMessage* enable = Call(c, made->session, "EnableClipboard");
  AppendMimeTypes(enable, {});
  // Not started: a started session would give the seat devices of its own, which clients take
  // in while the add-on types through another session.
  reply = Send(c, enable, &text);
  if (reply == nullptr) {
    failure = "mutter's remote desktop gave no clipboard: " + text;
    dbus_connection_close(c);
    dbus_connection_unref(c);
    delete made;
    if (why) *why = failure;
    return nullptr;
  }
  dbus_message_unref(reply);
  made->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  made->thread = std::thread(Serve, made);
  // It serves the process's texts until the process ends.
  made->thread.detach();
  clip = made;
  return clip;
}

// Runs `task` on the clipboard's thread and returns its result.
template <typename T>
T OnThread(Clip* clip, std::function<T()> task) {
  auto job = std::make_shared<std::packaged_task<T()>>(std::move(task));
  auto result = job->get_future();
  {
    std::lock_guard lock(clip->m);
    clip->tasks.emplace_back([job] { (*job)(); });
  }
  const std::uint64_t one = 1;
  if (write(clip->wake, &one, sizeof one) < 0) {
    // The counter is full only with a wake already pending.
  }
  return result.get();
}

// The answer to SetSelection, dispatched in the order messages arrived: mutter asks for the
// text it offered before it took the new one (SelectionTransfer) in signals that come before
// this answer, so the add-on serves the new text only from here on.
struct Owning {
  Clip* clip;
  std::string text;
  std::promise<bool> done;
};

void OnOwned(DBusPendingCall* pending, void* data) {
  auto* o = static_cast<Owning*>(data);
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  const bool ok = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  if (reply != nullptr) dbus_message_unref(reply);
  if (ok) {
    std::lock_guard lock(o->clip->m);
    o->clip->served = o->text;
    o->clip->reads = 0;
  }
  o->done.set_value(ok);
}

}  // namespace

bool Available(std::string* why) { return TheClip(why) != nullptr; }

std::optional<std::u16string> Text(std::chrono::milliseconds wait) {
  Clip* clip = TheClip(nullptr);
  if (clip == nullptr) return std::nullopt;
  std::vector<std::string> offered;
  {
    std::lock_guard lock(clip->m);
    if (clip->served) return Utf8ToUtf16(*clip->served);
    offered = clip->offered;
  }
  // The first text type the owner offers; before the session heard of an owner (one that set
  // the clipboard before the session began), the first the add-on reads.
  const char* mime = offered.empty() ? kRead[0] : nullptr;
  for (const char* t : kRead) {
    for (const std::string& o : offered) {
      if (mime == nullptr && o == t) mime = t;
    }
  }
  if (mime == nullptr) return std::nullopt;
  const int fd = OnThread<int>(clip, [clip, mime] {
    DBusMessage* call = Call(clip->c, clip->session, "SelectionRead");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &mime, DBUS_TYPE_INVALID);
    DBusMessage* reply = Send(clip->c, call, nullptr);
    int out = -1;
    if (reply != nullptr) {
      if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UNIX_FD, &out, DBUS_TYPE_INVALID)) {
        out = -1;
      }
      dbus_message_unref(reply);
    }
    return out;
  });
  if (fd < 0) return std::nullopt;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxText) break;
  }
  close(fd);
  if (!ended) return std::nullopt;
  return Utf8ToUtf16(text);
}

bool Own(const std::u16string& text) {
  Clip* clip = TheClip(nullptr);
  if (clip == nullptr) return false;
  auto owning = std::make_shared<Owning>();
  owning->clip = clip;
  owning->text = Utf16ToUtf8Lossy(text);
  auto done = owning->done.get_future();
  const bool sent = OnThread<bool>(clip, [clip, owning] {
    DBusMessage* call = Call(clip->c, clip->session, "SetSelection");
    AppendMimeTypes(call, std::vector<const char*>(std::begin(kOffered), std::end(kOffered)));
    DBusPendingCall* pending = nullptr;
    const bool queued = dbus_connection_send_with_reply(clip->c, call, &pending, kCallTimeoutMs) &&
                        pending != nullptr;
    dbus_message_unref(call);
    if (!queued) return false;
    // The notification owns a reference to `owning` until it has run (or the call is dropped).
    auto* held = new std::shared_ptr<Owning>(owning);
    dbus_pending_call_set_notify(
        pending, [](DBusPendingCall* p, void* data) {
          OnOwned(p, static_cast<std::shared_ptr<Owning>*>(data)->get());
        },
        held, [](void* data) { delete static_cast<std::shared_ptr<Owning>*>(data); });
    dbus_pending_call_unref(pending);
    return true;
  });
  // The answer comes within the call's timeout, or the connection is gone.
  if (!sent || done.wait_for(std::chrono::milliseconds(kCallTimeoutMs + 500)) !=
                   std::future_status::ready) {
    return false;
  }
  return done.get();
}

void Clear() {
  Clip* clip = TheClip(nullptr);
  if (clip == nullptr) return;
  OnThread<bool>(clip, [clip] {
    bool ours = false;
    {
      std::lock_guard lock(clip->m);
      ours = clip->served.has_value();
      clip->served.reset();
    }
    // Mutter gives up the session's selection when its clipboard is disabled: enabled again,
    // it holds none.
    if (ours) {
      if (DBusMessage* r = Send(clip->c, Call(clip->c, clip->session, "DisableClipboard"), nullptr)) {
        dbus_message_unref(r);
      }
      DBusMessage* enable = Call(clip->c, clip->session, "EnableClipboard");
      AppendMimeTypes(enable, {});
      if (DBusMessage* r = Send(clip->c, enable, nullptr)) dbus_message_unref(r);
    }
    return true;
  });
}

int Reads() {
  Clip* clip = TheClip(nullptr);
  if (clip == nullptr) return 0;
  std::lock_guard lock(clip->m);
  return clip->reads;
}

bool WaitTaken(std::chrono::milliseconds bound) {
  Clip* clip = TheClip(nullptr);
  if (clip == nullptr) return false;
  std::unique_lock lock(clip->m);
  return clip->cv.wait_for(lock, bound, [clip] { return clip->reads > 0; });
}

}  // namespace tactile::platform::gnome::clip
