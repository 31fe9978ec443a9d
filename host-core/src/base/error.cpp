#include "error.h"

#include <cstdio>

Error Error::context(std::string outer) const& {
  Error out;
  out.message = std::move(outer);
  out.causes.reserve(causes.size() + 1);
  out.causes.push_back(message);
  out.causes.insert(out.causes.end(), causes.begin(), causes.end());
  out.sqlite_code = sqlite_code;
  out.os_errno = os_errno;
  return out;
}

Error Error::context(std::string outer) && {
  causes.insert(causes.begin(), std::move(message));
  message = std::move(outer);
  code.clear();
  http_status = 0;
  auth_refused = false;
  return std::move(*this);
}

std::string_view Error::description() const {
  // err(code, description) writes "CODE: description"; err_coded may write any text.
  const std::string_view text = message;
  const size_t at = code.size() + 2;
  if (code.empty() || text.size() <= at || !text.starts_with(code) ||
      text.substr(code.size(), 2) != ": ")
    return {};
  return text.substr(at);
}

Error err(std::string_view code, std::string_view description) {
  Error e;
  e.code.assign(code);
  e.message.assign(code);
  if (!description.empty()) {
    e.message += ": ";
    e.message += description;
  }
  return e;
}

Error err(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

Error err_coded(std::string_view code, std::string message) {
  Error e;
  e.code.assign(code);
  e.message = std::move(message);
  return e;
}

std::string code_of_text(std::string_view m) {
  if (m.empty() || !(m[0] >= 'A' && m[0] <= 'Z')) return {};
  size_t i = 0;
  while (i < m.size() && ((m[i] >= 'A' && m[i] <= 'Z') || (m[i] >= '0' && m[i] <= '9') || m[i] == '_'))
    ++i;
  if (i < m.size() && m[i] != ':' && m[i] != ' ' && m[i] != '\t' && m[i] != '\n') return {};
  return std::string(m.substr(0, i));
}

std::string code_of(const Error& e) { return code_of_text(e.message); }

std::string shown_text(const Error& e) {
  std::string out = e.message;
  if (e.os_errno == 0 && e.sqlite_code == 0) return out;
  for (const std::string& cause : e.causes) {
    if (cause.empty() || std::string_view(out).ends_with(cause)) continue;
    out += ": ";
    out += cause;
  }
  return out;
}

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!first) out += indent;
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string error_report(const Error& e) {
  std::string out = "Error: ";
  out += e.message;
  out += '\n';
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (e.causes.size() == 1) {
    out += "    ";
    append_indented(out, e.causes[0], "    ");
    return out;
  }
  for (size_t i = 0; i < e.causes.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%5zu: ", i);
    out += num;
    append_indented(out, e.causes[i], "       ");
  }
  return out;
}
