#include "config_sync/transport/http.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "config_sync/transport/errors.h"
#include "runtime/cancel.h"
#include "runtime/io.h"
#include "text/case.h"

namespace config_sync::transport {

namespace {

// A body nobody reads is drained so the connection can serve the next request; past this much
// the connection is cut instead (the status is all the caller wanted).
constexpr uint64_t kDiscardCap = 1 << 20;
// Idle channels a client keeps for later requests.
constexpr size_t kMaxIdleChannels = 4;
// Receive and send buffers: large pieces keep big transfers cheap.
constexpr long kBufferSize = 512 * 1024;
// Body bytes that arrive before the caller asks for them are kept up to this much; only past it
// is the transfer paused. Most bodies are small and come with their headers, and pausing and
// resuming libcurl costs more than holding them (it copies them aside, then wakes the transfer
// through a timer of its own).
constexpr size_t kHeldBodyBytes = 64 * 1024;
// Request bodies up to this size are handed to libcurl whole, and it writes them out together with
// the request head, in one piece. A body read through the callback leaves in a write of its own
// after the head, and the server then takes two reads (and, behind a proxy, two forwards) for a
// small request. libcurl copies the body into the head's buffer only below 64 KiB.
constexpr size_t kInlineBodyBytes = 60 * 1024;

enum class BodyUse { kHold, kCollect, kDiscard };

// A body of many MiB lands in fresh memory, and touching it page by page costs one fault per
// 4 KiB (16,384 for 64 MiB), which dominates a download on machines where faults are slow. Where
// the kernel offers transparent huge pages on request, ask for them over the buffer's aligned
// interior: 2 MiB per fault. Only advice: nothing changes if the kernel declines.
constexpr size_t kHugePage = 2u << 20;
constexpr size_t kHugePageAdviceFrom = 8u << 20;

void advise_huge_pages(std::string& buffer) {
  if (buffer.capacity() < kHugePageAdviceFrom) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t last = (start + buffer.capacity()) & ~uintptr_t(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

// One easy handle in a multi handle of its own, with the multi handle's connection cache and
// what the current transfer has seen so far. Used by one request at a time.
struct Channel {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // What libcurl asked to wait for: its sockets and its timer.
  std::vector<pollfd> sockets;
  std::optional<runtime::TimePoint> timer;

  // The current transfer.
  bool attached = false;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  BodyUse body = BodyUse::kHold;
  bool paused = false;
  std::string held;  // body bytes received while BodyUse::kHold, in order; capacity kept
  std::string* sink = nullptr;
  uint64_t limit = 0;
  uint64_t received = 0;
  bool over_limit = false;
  Headers headers;
  // A request body too large to go out with the head, handed to libcurl piece by piece so the
  // client sees whether any of it has left (see on_prereq).
  std::string_view upload;
  size_t upload_pos = 0;
  bool inline_body = false;  // the body goes out with the head (kInlineBodyBytes)
  int attempts = 0;          // connections the request was about to be sent on (on_prereq)
  curl_slist* header_list = nullptr;

  ~Channel() {
    detach();
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  // Ends the transfer: a finished one leaves its connection in the cache, an unfinished one
  // closes it.
  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
    sink = nullptr;
  }

  void begin(BodyUse use) {
    headers_done = done = paused = over_limit = false;
    result = CURLE_OK;
    body = use;
    sink = nullptr;
    limit = received = 0;
    headers.clear();
    held.clear();
    upload = {};
    upload_pos = 0;
    inline_body = false;
    attempts = 0;
  }
};

class ChannelPool {
 public:
  ~ChannelPool() = default;

  std::unique_ptr<Channel> take();
  void give(std::unique_ptr<Channel> c) {
    c->detach();
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleChannels) idle_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Channel>> idle_;
};

namespace {

int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* c = static_cast<Channel*>(userp);
  auto it = std::find_if(c->sockets.begin(), c->sockets.end(),
                         [s](const pollfd& p) { return p.fd == s; });
  if (what == CURL_POLL_REMOVE) {
    if (it != c->sockets.end()) c->sockets.erase(it);
    return 0;
  }
  short events = 0;
  if (what & CURL_POLL_IN) events |= POLLIN;
  if (what & CURL_POLL_OUT) events |= POLLOUT;
  if (it == c->sockets.end()) {
    c->sockets.push_back(pollfd{s, events, 0});
  } else {
    it->events = events;
  }
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* c = static_cast<Channel*>(userp);
  if (timeout_ms < 0) {
    c->timer.reset();
  } else {
    c->timer = runtime::Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* c = static_cast<Channel*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (c->headers_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {  // the status line of a new (interim or final) answer
    c->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) c->headers_done = true;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // a folded or broken line: ignored
  c->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* c = static_cast<Channel*>(userp);
  const size_t len = size * n;
  switch (c->body) {
    case BodyUse::kHold:
      if (len <= kHeldBodyBytes - c->held.size()) {
        c->held.append(data, len);
        return len;
      }
      // libcurl keeps this piece and hands it over again after the pause, after `held`.
      c->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    case BodyUse::kCollect:
      if (len > c->limit - c->received) {
        c->over_limit = true;
        return 0;  // ends the transfer: nothing beyond the limit is read
      }
      c->sink->append(data, len);
      c->received += len;
      return len;
    case BodyUse::kDiscard:
      c->received += len;
      if (c->received > kDiscardCap) {
        c->over_limit = true;
        return 0;
      }
      return len;
  }
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t n, void* userp) {
  auto* c = static_cast<Channel*>(userp);
  const size_t len = std::min(size * n, c->upload.size() - c->upload_pos);
  std::memcpy(buffer, c->upload.data() + c->upload_pos, len);
  c->upload_pos += len;
  return len;
}

// libcurl sends a request again on a fresh connection when a reused one dies before any answer,
// rewinding the body if part of it went out. The server may have acted on that first copy
// already (written the file, then lost the connection), so a second copy of a conditional PUT
// would come back 412 for the client's own write, or replace what another device wrote in
// between. A body that has started on its way is therefore never sent again: the request fails
// and the caller decides. A request whose body was not touched yet may still go again. A body
// sent with the head has left as soon as any of the request has, which libcurl counts for the
// attempt before (the request size).
int on_prereq(void* userp, char*, char*, int, int) {
  auto* c = static_cast<Channel*>(userp);
  if (c->inline_body) {
    if (c->attempts++ == 0) return CURL_PREREQFUNC_OK;
    long sent = 0;
    if (curl_easy_getinfo(c->easy, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) sent = 1;
    return sent == 0 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }
  return c->upload_pos == 0 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int on_seek(void* userp, curl_off_t offset, int origin) {
  auto* c = static_cast<Channel*>(userp);
  if (origin == SEEK_SET && offset == 0 && c->upload_pos == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

std::once_flag g_curl_init_once;
bool g_curl_init_ok = false;

Status init_curl() {
  std::call_once(g_curl_init_once,
                 [] { g_curl_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curl_init_ok) return fail_text("HTTP client library failed to initialise");
  return {};
}

void collect_messages(Channel& c) {
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(c.multi, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      c.done = true;
      c.result = m->data.result;
    }
  }
}

// Runs the transfer until `stop()` holds or it is done, waiting through the runtime kit.
template <class Stop>
Status drive(Channel& c, Stop stop) {
  int running = 0;
  for (;;) {
    collect_messages(c);
    if (c.done || stop()) return {};
    // A fast transfer never has to wait, so the kit waits alone would not see a cancellation.
    runtime::check_current();
    const auto now = runtime::Clock::now();
    if (c.timer && *c.timer <= now) {
      c.timer.reset();
      if (curl_multi_socket_action(c.multi, CURL_SOCKET_TIMEOUT, 0, &running) != CURLM_OK)
        return fail(network_error());
      continue;
    }
    if (c.sockets.empty() && !c.timer) {
      // Nothing to wait for: only possible while libcurl is between states; let it act.
      c.timer = now;
      continue;
    }
    std::vector<pollfd> fds = c.sockets;
    auto ready = runtime::wait_fds(fds, c.timer);  // throws Cancelled
    if (!ready) return fail(network_error());
    if (!*ready) continue;  // the timer is due: acted on above
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      int mask = 0;
      if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
      if (curl_multi_socket_action(c.multi, p.fd, mask, &running) != CURLM_OK)
        return fail(network_error());
    }
  }
}

bool header_name_is_valid(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 32 || u >= 127 || ch == ':') return false;
  }
  return true;
}

}  // namespace

bool header_value_is_valid(std::string_view value) {
  for (const char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u < 32 && ch != '\t') || u == 127) return false;
  }
  return true;
}

std::unique_ptr<Channel> ChannelPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Channel>();
  c->multi = curl_multi_init();
  c->easy = curl_easy_init();
  if (!c->multi || !c->easy) return nullptr;
  curl_multi_setopt(c->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(c->multi, CURLMOPT_SOCKETDATA, c.get());
  curl_multi_setopt(c->multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(c->multi, CURLMOPT_TIMERDATA, c.get());
  return c;
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Response::~Response() {
  if (channel_ && pool_) pool_->give(std::move(channel_));
}

std::vector<std::string_view> Response::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers_) {
    if (text::equals_ignore_ascii_case(k, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::equals_ignore_ascii_case(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Result<std::string> Response::read_body(uint64_t limit) {
  std::string out;
  if (!channel_) return out;  // already read
  // Give the channel back however this ends (a Cancelled wait included).
  struct GiveBack {
    Response* r;
    ~GiveBack() {
      if (r->channel_ && r->pool_) r->pool_->give(std::move(r->channel_));
    }
  } give_back{this};
  Channel& c = *channel_;
  if (declared_length_) {
    out.reserve(static_cast<size_t>(std::min(*declared_length_, limit)));
    advise_huge_pages(out);
  }
  if (c.held.size() > limit) return fail(too_large_error());
  out.append(c.held);
  c.received = c.held.size();
  c.held.clear();
  c.body = BodyUse::kCollect;
  c.sink = &out;
  c.limit = limit;
  if (c.paused) {
    c.paused = false;
    curl_easy_pause(c.easy, CURLPAUSE_CONT);
  }
  TRY(drive(c, [&] { return c.over_limit; }));
  if (c.over_limit) return fail(too_large_error());
  if (c.result != CURLE_OK) return fail(request_error(c.result));
  return out;
}

Result<HttpClient> HttpClient::make() {
  TRY(init_curl());
  HttpClient client;
  client.pool_ = std::make_shared<ChannelPool>();
  return client;
}

Result<Response> HttpClient::send(const Request& rq) const {
  static const Headers kNoHeaders;
  const Headers& extra = rq.headers ? *rq.headers : kNoHeaders;
  bool has_content_type = false;
  for (const auto& [name, value] : extra) {
    if (!header_name_is_valid(name) || !header_value_is_valid(value))
      return fail_text("invalid header value");
    has_content_type = has_content_type || text::equals_ignore_ascii_case(name, "content-type");
  }

  Response response;
  response.pool_ = pool_;
  response.channel_ = pool_->take();
  if (!response.channel_) return fail_text("HTTP client could not be built");
  Channel& c = *response.channel_;
  CURL* e = c.easy;
  curl_easy_reset(e);
  c.begin(rq.discard_body ? BodyUse::kDiscard : BodyUse::kHold);

  const std::string method(rq.method);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl gives up a connect after 300 s of its own; only the platform and the caller decide.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(INT_MAX));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  if (!rq.username.empty()) {
    // libcurl keeps copies; ours are wiped as soon as they are handed over.
    std::string username(rq.username), password(rq.password);
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
  }
  if (rq.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(rq.body->size()));
    if (rq.body->size() <= kInlineBodyBytes) {
      c.inline_body = true;
      // Never a null pointer, which libcurl takes for "no body given here": an empty view may
      // have no storage behind it.
      static const char kEmpty[] = "";
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body->empty() ? kEmpty : rq.body->data());
    } else {
      c.upload = *rq.body;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &c);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &c);
    }
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &c);
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : extra) add(value.empty() ? name + ";" : name + ": " + value);
  add("Expect:");  // no 100-continue round trip before a body
  if (rq.body && !has_content_type) add("Content-Type:");  // libcurl would claim a form
  c.header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (curl_multi_add_handle(c.multi, e) != CURLM_OK) return fail(network_error());
  c.attached = true;
  TRY(drive(c, [&] { return c.headers_done; }));
  if (!c.headers_done) {
    return fail(request_error(c.result == CURLE_OK ? CURLE_RECV_ERROR : c.result));
  }

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  response.status_ = static_cast<uint16_t>(std::clamp(code, 0L, 999L));
  response.headers_ = std::move(c.headers);
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) response.declared_length_ = static_cast<uint64_t>(length);

  if (rq.discard_body) {
    if (c.paused) {
      c.paused = false;
      curl_easy_pause(e, CURLPAUSE_CONT);
    }
    // A body that breaks off after the status changes nothing about the answer.
    TRY(drive(c, [&] { return c.over_limit; }));
    pool_->give(std::move(response.channel_));
  }
  return response;
}

}  // namespace config_sync::transport
