#include "platform/sway/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tactile::platform::sway {
namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetOutputs = 3;
constexpr std::uint32_t kGetTree = 4;
// A tree of thousands of windows is a few MiB; anything larger is not an answer of the socket.
constexpr std::uint32_t kMaxAnswer = 64u << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `fd` to become ready for `events` until `deadline`.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const char* data, std::size_t size,
              std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (!WaitFd(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (!WaitFd(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One question and its answer; none when the socket cannot be reached or answers otherwise.
std::optional<std::string> Ask(std::uint32_t type, const std::string& payload,
                               std::chrono::milliseconds wait) {
  const std::string path = SocketPath();
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      !(errno == EINPROGRESS && WaitFd(fd.get(), POLLOUT, deadline))) {
    return std::nullopt;
  }
  std::string message(kMagic, sizeof kMagic);
  const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
  message.append(reinterpret_cast<const char*>(header), sizeof header);
  message += payload;
  if (!WriteAll(fd.get(), message.data(), message.size(), deadline)) return std::nullopt;
  char head[sizeof kMagic + sizeof header];
  if (!ReadAll(fd.get(), head, sizeof head, deadline)) return std::nullopt;
  std::uint32_t answer[2];
  std::memcpy(answer, head + sizeof kMagic, sizeof answer);
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || answer[1] != type ||
      answer[0] > kMaxAnswer) {
    return std::nullopt;
  }
  std::string body(answer[0], '\0');
  if (!ReadAll(fd.get(), body.data(), body.size(), deadline)) return std::nullopt;
  return body;
}

Rect RectOf(const nlohmann::json& j) {
  Rect r;
  if (!j.is_object()) return r;
  r.x = j.value("x", 0.0);
  r.y = j.value("y", 0.0);
  r.width = j.value("width", 0.0);
  r.height = j.value("height", 0.0);
  return r;
}

// Collects the views under `node` in the compositor's focus order (the "focus" list of each
// container names its children most recently focused first).
void Collect(const nlohmann::json& node, bool floating, std::vector<View>* out, int depth) {
  if (!node.is_object() || depth > 64) return;
  const auto pid = node.find("pid");
  if (pid != node.end() && pid->is_number_integer() && node.value("type", "") != "workspace") {
    View v;
    v.con_id = node.value("id", std::int64_t{0});
    v.pid = pid->get<std::int32_t>();
    const auto app = node.find("app_id");
    if (app != node.end() && app->is_string()) v.app_id = app->get<std::string>();
    const auto props = node.find("window_properties");
    if (v.app_id.empty() && props != node.end() && props->is_object()) {
      v.app_id = props->value("class", "");
    }
    const auto name = node.find("name");
    if (name != node.end() && name->is_string()) v.title = name->get<std::string>();
    v.xwayland = node.value("shell", "") == "xwayland";
    const Rect rect = RectOf(node.value("rect", nlohmann::json::object()));
    const Rect inner = RectOf(node.value("window_rect", nlohmann::json::object()));
    v.content = Rect{rect.x + inner.x, rect.y + inner.y, inner.width, inner.height};
    v.visible = node.value("visible", false);
    v.focused = node.value("focused", false);
    v.floating = floating || node.value("type", "") == "floating_con";
    out->push_back(std::move(v));
  }
  // Children in focus order where the container tells it, else in tree order.
  for (const char* list : {"floating_nodes", "nodes"}) {
    const auto kids = node.find(list);
    if (kids == node.end() || !kids->is_array()) continue;
    std::vector<const nlohmann::json*> ordered;
    const auto focus = node.find("focus");
    if (focus != node.end() && focus->is_array()) {
      for (const auto& id : *focus) {
        for (const auto& k : *kids) {
          if (k.is_object() && k.value("id", std::int64_t{-1}) == id) ordered.push_back(&k);
        }
      }
    }
    for (const auto& k : *kids) {
      if (std::find(ordered.begin(), ordered.end(), &k) == ordered.end()) ordered.push_back(&k);
    }
    for (const nlohmann::json* k : ordered) {
      Collect(*k, floating || std::strcmp(list, "floating_nodes") == 0, out, depth + 1);
    }
  }
}

}  // namespace

std::string SocketPath() {
  const char* p = std::getenv("SWAYSOCK");
  return p != nullptr ? std::string(p) : std::string();
}

std::vector<View> ParseTree(const std::string& json) {
  std::vector<View> views;
  const nlohmann::json tree = nlohmann::json::parse(json, nullptr, false);
  if (tree.is_discarded()) return views;
  Collect(tree, false, &views, 0);
  // Front to back: the focused view, then floating views, then the rest, each in focus order.
  std::stable_sort(views.begin(), views.end(), [](const View& a, const View& b) {
    const int ra = a.focused ? 0 : a.floating ? 1 : 2;
    const int rb = b.focused ? 0 : b.floating ? 1 : 2;
    return ra < rb;
  });
  return views;
}

std::optional<std::vector<View>> Views(std::chrono::milliseconds wait) {
  const auto answer = Ask(kGetTree, "", wait);
  if (!answer) return std::nullopt;
  return ParseTree(*answer);
}

std::optional<std::vector<Output>> Outputs(std::chrono::milliseconds wait) {
  const auto answer = Ask(kGetOutputs, "", wait);
  if (!answer) return std::nullopt;
  const nlohmann::json list = nlohmann::json::parse(*answer, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<Output> outputs;
  for (const auto& o : list) {
    if (!o.is_object() || !o.value("active", false)) continue;
    Output out;
    out.name = o.value("name", "");
    out.rect = RectOf(o.value("rect", nlohmann::json::object()));
    const auto scale = o.find("scale");
    if (scale != o.end() && scale->is_number() && scale->get<double>() > 0) {
      out.scale = scale->get<double>();
    }
    outputs.push_back(std::move(out));
  }
  return outputs;
}

bool Command(const std::string& command, std::chrono::milliseconds wait) {
  const auto answer = Ask(kRunCommand, command, wait);
  if (!answer) return false;
  const nlohmann::json results = nlohmann::json::parse(*answer, nullptr, false);
  if (!results.is_array() || results.empty()) return false;
  for (const auto& r : results) {
    if (!r.is_object() || !r.value("success", false)) return false;
  }
  return true;
}

}  // namespace tactile::platform::sway
