#include "timestamps.h"

#include <date/date.h>
#include <fmt/core.h>

namespace db {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since the epoch of the first and last day the date library can represent.
int64_t min_day() {
  static const int64_t d =
      date::sys_days(date::year(-32767) / date::January / 1).time_since_epoch().count();
  return d;
}
int64_t max_day() {
  static const int64_t d =
      date::sys_days(date::year(32767) / date::December / 31).time_since_epoch().count();
  return d;
}

void append_year(std::string& out, int y) {
  if (y >= 0 && y <= 9999) {
    const unsigned u = static_cast<unsigned>(y);
    out += static_cast<char>('0' + u / 1000);
    out += static_cast<char>('0' + u / 100 % 10);
    out += static_cast<char>('0' + u / 10 % 10);
    out += static_cast<char>('0' + u % 10);
  } else if (y > 9999) {
    out += fmt::format("+{}", y);
  } else {
    out += fmt::format("-{:04d}", -y);
  }
}

// A separator and a number below 100 in two digits.
void append_two(std::string& out, char separator, unsigned v) {
  out += separator;
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Date and time of day (UTC) of whole seconds since the epoch; false when outside the range.
bool civil(int64_t seconds, std::string& out) {
  int64_t day = floor_div(seconds, 86'400);
  if (day < min_day() || day > max_day()) return false;
  int64_t sod = seconds - day * 86'400;
  date::year_month_day ymd{date::sys_days(date::days(static_cast<int>(day)))};
  append_year(out, static_cast<int>(ymd.year()));
  // By hand rather than through fmt: lists of records format two of these per row.
  append_two(out, '-', static_cast<unsigned>(ymd.month()));
  append_two(out, '-', static_cast<unsigned>(ymd.day()));
  append_two(out, 'T', static_cast<unsigned>(sod / 3600));
  append_two(out, ':', static_cast<unsigned>((sod / 60) % 60));
  append_two(out, ':', static_cast<unsigned>(sod % 60));
  return true;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Floor division into whole units and a non-negative remainder, without overflow at the
// extremes of int64.
static Instant split(int64_t count, int64_t per_second, int64_t nanos_per_unit) {
  int64_t q = count / per_second;
  int64_t r = count % per_second;
  if (r < 0) {
    q -= 1;
    r += per_second;
  }
  return Instant{q, static_cast<uint32_t>(r * nanos_per_unit)};
}

Instant Instant::from_ms(int64_t ms) { return split(ms, 1000, 1'000'000); }

Instant Instant::from_time_point(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return split(ns, 1'000'000'000, 1);
}

int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Instant now_instant() { return Instant::from_time_point(std::chrono::system_clock::now()); }

std::string ms_to_ts(int64_t ms) {
  Instant t = Instant::from_ms(ms);
  std::string out;
  out.reserve(24);
  if (!civil(t.seconds, out)) {
    out.clear();
    t = Instant::from_ms(now_ms());
    civil(t.seconds, out);
  }
  const unsigned millis = t.nanos / 1'000'000;
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += 'Z';
  return out;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                           date::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = date::sys_days(ymd).time_since_epoch().count();
  int64_t secs = days * 86'400 + h * 3600 + mi * 60 + se - static_cast<int64_t>(offset_min) * 60;
  return Instant{secs, nanos};
}

int64_t ts_to_ms(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return now_ms();
  return t->to_ms();
}

std::string format_rfc3339_offset(Instant t) {
  std::string out;
  out.reserve(35);
  if (!civil(t.seconds, out)) {
    out.clear();
    t = now_instant();
    civil(t.seconds, out);
  }
  uint32_t n = t.nanos % 1'000'000'000;
  if (n == 0) {
  } else if (n % 1'000'000 == 0) {
    out += fmt::format(".{:03d}", n / 1'000'000);
  } else if (n % 1'000 == 0) {
    out += fmt::format(".{:06d}", n / 1'000);
  } else {
    out += fmt::format(".{:09d}", n);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339_offset() { return format_rfc3339_offset(now_instant()); }

}  // namespace db
