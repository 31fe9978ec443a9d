// What the benchmarks read of a process through /proc: its state, group and CPU time.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace bench {

struct Stat {
  char state = '?';
  long pgrp = 0;
  unsigned long long ticks = 0;         // utime + stime
  unsigned long long reaped_ticks = 0;  // cutime + cstime: of the children it has reaped
};

// /proc/<pid>/stat; false when the process is gone.
inline bool read_stat(pid_t pid, Stat& out) {
  auto text = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text || text->empty()) return false;
  const std::string line = text->substr(0, text->find('\n'));
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() < 15) return false;
  out.state = fields[0][0];
  out.pgrp = std::stol(fields[2]);
  out.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);         // fields 14 and 15 of stat
  out.reaped_ticks = std::stoull(fields[13]) + std::stoull(fields[14]);  // 16 and 17
  return true;
}

// Nanoseconds the process has run on a processor, all its threads together (0 when gone).
inline unsigned long long run_ns(pid_t pid) {
  unsigned long long sum = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto text = platform::read_file(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (text && std::sscanf(text->c_str(), "%llu", &ns) == 1) sum += ns;
  }
  return sum;
}

}  // namespace bench
