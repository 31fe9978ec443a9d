#include "tools/grep/grep_rg.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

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

constexpr int kPipeBytes = 1 << 20;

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

// The fields of a "match" message that the outcome uses.
struct MatchFields {
  std::string path;  // the text of data.path.text, not empty
  std::string text;  // data.lines as text (bytes decoded), empty when absent
  uint64_t line_number = 0;
};

// The message read by the general JSON parser: none unless it is a "match" with a text path.
std::optional<MatchFields> read_with_json(std::string_view line) {
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return std::nullopt;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string() || type->get_ref<const std::string&>() != "match") {
    return std::nullopt;
  }
  auto data = msg.find("data");
  if (data == msg.end() || !data->is_object()) return std::nullopt;
  auto path_obj = data->find("path");
  if (path_obj == data->end() || !path_obj->is_object()) return std::nullopt;
  auto path_text = path_obj->find("text");
  if (path_text == path_obj->end() || !path_text->is_string() ||
      path_text->get_ref<const std::string&>().empty()) {
    return std::nullopt;  // a path given as bytes is not one we can show
  }
  MatchFields out;
  out.path = path_text->get<std::string>();
  if (auto n = data->find("line_number"); n != data->end()) {
    if (n->is_number_unsigned()) {
      out.line_number = n->get<uint64_t>();
    } else if (n->is_number_integer() && n->get<int64_t>() >= 0) {
      out.line_number = static_cast<uint64_t>(n->get<int64_t>());
    }
  }
  if (auto lines = data->find("lines"); lines != data->end()) out.text = line_text(*lines);
  return out;
}

// A quick reader for the messages the search program writes, which spares the general parser's
// document (the program writes one message per matching line, and waits when they are not read
// fast enough). It reads the whole line as JSON, keeping only the fields above, with the general
// parser's meaning (a key given twice counts with its last value). On anything it does not read
// with certainty (an escape beyond the simple ones, a byte-order mark, deep nesting, any error)
// it answers kUnsure and the general parser decides.
class QuickMessage {
 public:
  enum Result { kMatch, kNotMatch, kUnsure };

  static Result read(std::string_view line, MatchFields& out) {
    QuickMessage q(line);
    return q.top(out);
  }

 private:
  explicit QuickMessage(std::string_view s) : s_(s) {}

  struct Unsure {};

  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  char peek() {
    ws();
    if (i_ >= s_.size()) throw Unsure{};
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw Unsure{};
    ++i_;
  }

  // A string; decoded into `out` when given.
  void string(std::string* out) {
    expect('"');
    const size_t begin = i_;
    bool plain = true;
    while (true) {
      if (i_ >= s_.size()) throw Unsure{};
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) throw Unsure{};
      if (c == '\\') {
        plain = false;
        if (i_ + 1 >= s_.size()) throw Unsure{};
        if (std::string_view("\"\\/bfnrt").find(s_[i_ + 1]) == std::string_view::npos) {
          throw Unsure{};  // \u and anything else: left to the general parser
        }
        i_ += 2;
        continue;
      }
      ++i_;
    }
    const std::string_view raw = s_.substr(begin, i_ - begin);
    ++i_;  // the closing quote
    if (!text::is_valid_utf8(raw)) throw Unsure{};
    if (out == nullptr) return;
    if (plain) {
      out->assign(raw);
      return;
    }
    out->clear();
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '\\') {
        out->push_back(raw[k]);
        continue;
      }
      const char e = raw[++k];
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        default:
          out->push_back(e);
          break;  // " \ /
      }
    }
  }

  // A number; `value` gets it when it is a non-negative integer that fits (else 0), as the
  // general parser's reading of a line number gives.
  void number(uint64_t* value) {
    ws();
    const size_t begin = i_;
    bool negative = false, whole = true;
    if (i_ < s_.size() && s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == from) throw Unsure{};
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else {
      digits();
    }
    const size_t int_end = i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      whole = false;
      ++i_;
      digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      whole = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      digits();
    }
    if (value == nullptr) return;
    *value = 0;
    if (negative || !whole) return;
    uint64_t v = 0;
    for (size_t k = begin; k < int_end; ++k) {
      const uint64_t d = static_cast<uint64_t>(s_[k] - '0');
      if (v > (UINT64_MAX - d) / 10) return;  // too large: read as a float, so no number
      v = v * 10 + d;
    }
    *value = v;
  }

  // Any value, checked and dropped.
  void skip(int depth) {
    if (depth > 64) throw Unsure{};
    const char c = peek();
    if (c == '"') {
      string(nullptr);
    } else if (c == '{') {
      ++i_;
      if (peek() == '}') {
        ++i_;
        return;
      }
      for (;;) {
        string(nullptr);
        expect(':');
        skip(depth + 1);
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return;
      }
    } else if (c == '[') {
      ++i_;
      if (peek() == ']') {
        ++i_;
        return;
      }
      for (;;) {
        skip(depth + 1);
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number(nullptr);
    } else {
      for (std::string_view word : {"true", "false", "null"}) {
        if (s_.substr(i_, word.size()) == word) {
          i_ += word.size();
          return;
        }
      }
      throw Unsure{};
    }
  }

  // An object: `member` reads the value of each key (and returns false to have it skipped).
  template <class F>
  void object(F&& member) {
    expect('{');
    if (peek() == '}') {
      ++i_;
      return;
    }
    std::string key;
    for (;;) {
      string(&key);
      expect(':');
      if (!member(key)) skip(2);
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      return;
    }
  }

  Result top(MatchFields& out) {
    if (s_.starts_with("\xEF\xBB\xBF")) return kUnsure;
    // What the message holds, each as its last occurrence gives it.
    std::optional<std::string> type;  // none: absent or not a string
    bool data_object = false, path_object = false, lines_object = false;
    std::optional<std::string> path_text, lines_text, lines_bytes;
    uint64_t line_number = 0;
    try {
      object([&](const std::string& key) {
        if (key == "type") {
          type.reset();
          if (peek() != '"') return false;
          type.emplace();
          string(&*type);
          return true;
        }
        if (key != "data") return false;
        data_object = false;
        path_object = lines_object = false;
        path_text.reset();
        lines_text.reset();
        lines_bytes.reset();
        line_number = 0;
        if (peek() != '{') return false;
        data_object = true;
        object([&](const std::string& field) {
          if (field == "path") {
            path_object = false;
            path_text.reset();
            if (peek() != '{') return false;
            path_object = true;
            object([&](const std::string& name) {
              if (name != "text") return false;
              path_text.reset();
              if (peek() != '"') return false;
              path_text.emplace();
              string(&*path_text);
              return true;
            });
            return true;
          }
          if (field == "lines") {
            lines_object = false;
            lines_text.reset();
            lines_bytes.reset();
            if (peek() != '{') return false;
            lines_object = true;
            object([&](const std::string& name) {
              std::optional<std::string>* slot = name == "text"    ? &lines_text
                                                 : name == "bytes" ? &lines_bytes
                                                                   : nullptr;
              if (slot == nullptr) return false;
              slot->reset();
              if (peek() != '"') return false;
              slot->emplace();
              string(&**slot);
              return true;
            });
            return true;
          }
          if (field == "line_number") {
            line_number = 0;
            const char c = peek();
            if (c != '-' && !(c >= '0' && c <= '9')) return false;
            number(&line_number);
            return true;
          }
          return false;
        });
        return true;
      });
      ws();
      if (i_ != s_.size()) return kUnsure;
    } catch (const Unsure&) {
      return kUnsure;
    }
    if (!type || *type != "match" || !data_object || !path_object || !path_text ||
        path_text->empty()) {
      return kNotMatch;
    }
    out.path = std::move(*path_text);
    out.line_number = line_number;
    out.text.clear();
    if (lines_object) {
      if (lines_text) {
        out.text = std::move(*lines_text);
      } else if (lines_bytes) {
        if (auto raw = text::base64_decode(*lines_bytes)) out.text = text::to_utf8_lossy(*raw);
      }
    }
    return kMatch;
  }

  std::string_view s_;
  size_t i_ = 0;
};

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
                    const fs::path& search_root, HitMap& map,
                    const std::function<void(const std::string&)>& found) {
  ReadEnd end;
  std::string pending;
  size_t total = 0;
  std::unique_ptr<char[]> buf(new char[65536]);
  LastFile last;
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
      const FileHits* before = last.file;
      consume_rg_line(std::string_view(pending).substr(from, nl - from), search_root, map, &last);
      if (found && last.file != nullptr && last.file != before) found(*last.key);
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

void consume_rg_line(std::string_view raw, const fs::path& search_root, HitMap& map,
                     LastFile* last) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return;
  // Most messages are not matches; spare them the parse.
  if (line.find("\"match\"") == std::string_view::npos) return;
  MatchFields fields;
  switch (QuickMessage::read(line, fields)) {
    case QuickMessage::kMatch:
      break;
    case QuickMessage::kNotMatch:
      return;
    case QuickMessage::kUnsure:
      if (auto read = read_with_json(line)) {
        fields = std::move(*read);
        break;
      }
      return;
  }
  FileHits* file = nullptr;
  if (last != nullptr && last->valid && last->path == fields.path) {
    // The program reports a file's matches together: the same file as the line before.
    if (last->file == nullptr) return;  // sensitive
    file = last->file;
  } else {
    fs::path path(fields.path);
    if (path.is_relative()) path = search_root / path;
    FileHits* found = nullptr;
    const std::string* key = nullptr;
    if (!ignore_rules::is_sensitive_path(path)) {
      auto [it, inserted] = map.try_emplace(path.native());
      if (inserted) {
        struct stat st {};
        if (::stat(it->first.c_str(), &st) == 0) it->second.modified = st.st_mtim;
      }
      found = &it->second;
      key = &it->first;
    }
    if (last != nullptr) {
      last->valid = true;
      last->path = std::move(fields.path);
      last->file = found;
      last->key = key;
    }
    if (found == nullptr) return;
    file = found;
  }

  std::string& text = fields.text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  while (!text.empty() && text.back() == '\r') text.pop_back();
  ClippedText clipped = clip_chars(text);
  file->hits.push_back({fields.line_number, std::move(clipped.text), clipped.clipped});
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
                                         std::chrono::milliseconds time_limit,
                                         const std::function<void(const std::string&)>& found) {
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
#ifdef F_SETPIPE_SZ
  // The program's searching threads wait whenever the pipe is full: a roomier pipe lets them run
  // ahead of the reading here (the size is only a wish; the system may refuse it).
  (void)::fcntl(child->stdout_fd(), F_SETPIPE_SZ, kPipeBytes);
#endif
  std::stop_callback wake_on_abandon(abandoned, [&wake] { wake->signal(); });

  HitMap map;
  ReadEnd end = read_output(*child, *wake, abandoned, deadline, request.search_root, map, found);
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
