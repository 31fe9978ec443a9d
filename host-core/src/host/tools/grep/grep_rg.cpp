#include "tools/grep/grep_rg.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/spawn.h"
#include "runtime/child.h"
#include "runtime/io.h"
#include "runtime/wake_fd.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "tools/display_path.h"
#include "tools/glob/glob_tool.h"
#include "tools/ignore/ignore_rules.h"
#include "tools/login_path.h"
#include "tools/tool_call.h"

namespace tools::grep_rg {
namespace {

namespace fs = std::filesystem;

std::string line_text(const nlohmann::json& lines) {
  if (!lines.is_object()) return {};
  if (auto t = lines.find("text"); t != lines.end() && t->is_string()) return t->get<std::string>();
  // A line that is not UTF-8 comes as Base64 bytes; shown like the in-process searcher shows it.
  if (auto b = lines.find("bytes"); b != lines.end() && b->is_string()) {
    if (auto raw = text::base64_decode(b->get_ref<const std::string&>())) {
      return text::to_utf8_lossy(*raw);
    }
  }
  return {};
}

bool newer_first(const std::pair<std::string, FileHits>& a,
                 const std::pair<std::string, FileHits>& b) {
  const timespec& x = a.second.modified;
  const timespec& y = b.second.modified;
  if (x.tv_sec != y.tv_sec) return x.tv_sec > y.tv_sec;
  if (x.tv_nsec != y.tv_nsec) return x.tv_nsec > y.tv_nsec;
  return path_order_less(a.first, b.first);
}

// Reads the program's output into `map` until its end, the output cap, the time limit or the
// requester giving up. False on a read failure.
struct ReadEnd {
  bool ok = true;
  bool capped = false;   // the output cap was passed
  bool stopped = false;  // killed at the time limit or for the requester
};

ReadEnd read_output(runtime::Child& child, const runtime::WakeFd& wake,
                    const std::stop_token& abandoned, runtime::TimePoint deadline,
                    const fs::path& search_root, HitMap& map) {
  ReadEnd end;
  std::string pending;
  size_t total = 0;
  std::unique_ptr<char[]> buf(new char[65536]);
  const int out = child.stdout_fd();
  for (;;) {
    if (abandoned.stop_requested()) {
      end.stopped = true;
      return end;
    }
    pollfd fds[2] = {{out, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    auto ready = runtime::wait_fds(fds, deadline, nullptr);
    if (!ready) {
      end.ok = false;
      return end;
    }
    if (!*ready || (fds[1].revents & POLLIN) != 0) {
      end.stopped = true;
      return end;
    }
    const ssize_t n = ::read(out, buf.get(), 65536);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      end.ok = false;
      return end;
    }
    const bool at_end = n == 0;
    pending.append(buf.get(), static_cast<size_t>(n));
    size_t from = 0;
    for (;;) {
      size_t nl = pending.find('\n', from);
      if (nl == std::string::npos) {
        if (!at_end || from >= pending.size()) break;
        nl = pending.size();  // the last line without its line feed
      }
      total += nl - from + 1;
      if (total > kOutputCap) {
        end.capped = true;
        return end;
      }
      consume_rg_line(std::string_view(pending).substr(from, nl - from), search_root, map);
      from = nl + 1;
    }
    pending.erase(0, std::min(from, pending.size()));
    if (total + pending.size() > kOutputCap) {  // one unfinished line already over the cap
      end.capped = true;
      return end;
    }
    if (at_end) return end;
  }
}

// Waits for the program to end after its output ended; false when it had to be stopped.
bool await_exit(runtime::Child& child, const runtime::WakeFd& wake,
                const std::stop_token& abandoned, runtime::TimePoint deadline) {
  for (;;) {
    auto st = child.try_wait();
    if (!st || *st) return true;  // reaped (or the wait failed: the caller's wait reports it)
    if (abandoned.stop_requested() || runtime::Clock::now() >= deadline) return false;
    if (child.pidfd() < 0) {
      auto r = child.wait_until(std::min(deadline, runtime::Clock::now() + std::chrono::milliseconds(50)),
                                nullptr);
      if (!r) return true;
      continue;
    }
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    auto ready = runtime::wait_fds(fds, deadline, nullptr);
    if (!ready) return true;
    if (!*ready || (fds[1].revents & POLLIN) != 0) return false;
  }
}

}  // namespace

std::optional<std::string> choose_program() {
  if (::getenv(std::string(kDisableEnv).c_str()) != nullptr) return std::nullopt;
  if (const char* configured = ::getenv(std::string(kProgramEnv).c_str())) {
    struct stat st {};
    if (::stat(configured, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(configured, ec);
    return ec ? std::string(configured) : absolute.string();
  }
  return shell::find_user_program("rg");
}

std::vector<std::string> rg_arguments(const GrepRequest& r) {
  std::vector<std::string> args = {"--json", "--no-config", "--hidden"};
  if (r.mode == OutputMode::kContent) {
    const uint64_t limit = r.head_limit;
    const uint64_t plus_one = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
    args.emplace_back("--max-count");
    args.push_back(std::to_string(plus_one));
  } else if (r.mode == OutputMode::kFilesWithMatches) {
    args.emplace_back("--max-count");
    args.emplace_back("1");
  }
  if (r.case_insensitive) args.emplace_back("-i");
  if (r.explicit_mode) args.emplace_back("--no-ignore-parent");
  for (std::string& a : ignore_rules::rg_args(r.base, r.explicit_mode)) args.push_back(std::move(a));
  if (r.include) {
    args.emplace_back("--glob");
    args.push_back(*r.include);
  }
  args.emplace_back("-e");
  args.push_back(r.pattern);
  args.emplace_back("--");
  args.push_back(text::to_utf8_lossy(r.search_root.native()));
  return args;
}

void consume_rg_line(std::string_view raw, const fs::path& search_root, HitMap& map) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return;
  // Most messages are not matches; spare them the parse.
  if (line.find("\"match\"") == std::string_view::npos) return;
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string() || type->get_ref<const std::string&>() != "match") {
    return;
  }
  auto data = msg.find("data");
  if (data == msg.end() || !data->is_object()) return;
  auto path_obj = data->find("path");
  if (path_obj == data->end() || !path_obj->is_object()) return;
  auto path_text = path_obj->find("text");
  if (path_text == path_obj->end() || !path_text->is_string() ||
      path_text->get_ref<const std::string&>().empty()) {
    return;  // a path given as bytes is not one we can show
  }
  fs::path path(path_text->get_ref<const std::string&>());
  if (path.is_relative()) path = search_root / path;
  if (ignore_rules::is_sensitive_path(path)) return;

  uint64_t line_number = 0;
  if (auto n = data->find("line_number"); n != data->end()) {
    if (n->is_number_unsigned()) {
      line_number = n->get<uint64_t>();
    } else if (n->is_number_integer() && n->get<int64_t>() >= 0) {
      line_number = static_cast<uint64_t>(n->get<int64_t>());
    }
  }
  std::string text;
  if (auto lines = data->find("lines"); lines != data->end()) text = line_text(*lines);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  while (!text.empty() && text.back() == '\r') text.pop_back();
  ClippedText clipped = clip_chars(text);

  auto [it, inserted] = map.try_emplace(path.native());
  if (inserted) {
    struct stat st {};
    if (::stat(it->first.c_str(), &st) == 0) it->second.modified = st.st_mtim;
  }
  it->second.hits.push_back({line_number, std::move(clipped.text), clipped.clipped});
}

GrepOutcome build_result(const GrepRequest& r, HitMap map, bool truncated) {
  std::vector<std::pair<std::string, FileHits>> entries;
  entries.reserve(map.size());
  for (auto& e : map) entries.emplace_back(e.first, std::move(e.second));
  std::sort(entries.begin(), entries.end(), newer_first);

  GrepOutcome o;
  o.truncated = truncated;
  const ToolPathDisplay display(r.root_kind, r.workspace_root);
  size_t budget = 0;
  for (auto& [path, file] : entries) {
    std::string shown = display.show(path);
    if (file.hits.empty()) continue;
    if (r.mode == OutputMode::kContent) {
      bool stop = false;
      for (Hit& h : file.hits) {
        if (h.cut) ++o.cut_count;
        if (o.matches.size() >= r.head_limit) {
          stop = true;
          break;
        }
        budget += shown.size() + h.text.size() + kGrepRecordOverhead;
        if (budget > kGrepContentBudget) {
          stop = true;
          break;
        }
        o.matches.push_back({shown, h.line, std::move(h.text), h.cut});
        ++o.total;
      }
      if (stop) {
        o.truncated = true;
        break;
      }
      o.files.push_back(std::move(shown));
      continue;
    }
    o.total += file.hits.size();
    if (r.mode == OutputMode::kCount) o.counts.emplace_back(shown, file.hits.size());
    o.files.push_back(std::move(shown));
    if (o.files.size() >= r.head_limit) {
      o.truncated = true;
      break;
    }
  }
  return o;
}

std::optional<GrepOutcome> try_system_rg(const GrepRequest& request, std::stop_token abandoned,
                                         std::chrono::milliseconds time_limit) {
  std::optional<std::string> program = choose_program();
  if (!program) return std::nullopt;
  auto wake = runtime::WakeFd::make();
  if (!wake) return std::nullopt;

  platform::SpawnOptions opts;
  opts.program = *program;
  opts.args = rg_arguments(request);
  opts.cwd = request.base;
  opts.stdin_mode = platform::Stdio::null();
  opts.stdout_mode = platform::Stdio::pipe();
  opts.stderr_mode = platform::Stdio::null();
  opts.new_process_group = true;
  const runtime::TimePoint deadline = runtime::Clock::now() + time_limit;
  auto child = runtime::Child::spawn(opts, runtime::Child::OnDrop::kKillGroup);
  if (!child) return std::nullopt;
  std::stop_callback wake_on_abandon(abandoned, [&wake] { wake->signal(); });

  HitMap map;
  ReadEnd end = read_output(*child, *wake, abandoned, deadline, request.search_root, map);
  if (end.ok && !end.capped && !end.stopped) {
    end.stopped = !await_exit(*child, *wake, abandoned, deadline);
  }
  if (!end.ok || end.capped || end.stopped) (void)child->kill_group(SIGKILL);
  auto status = child->wait(nullptr);
  if (!status || !end.ok) return std::nullopt;
  // Stopped by our own bound: what was read is the answer, marked truncated.
  if (end.stopped) return build_result(request, std::move(map), true);
  if (!status->exited() || (status->code() != 0 && status->code() != 1)) return std::nullopt;
  return build_result(request, std::move(map), end.capped);
}

}  // namespace tools::grep_rg
