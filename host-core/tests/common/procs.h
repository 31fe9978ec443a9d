// Looking at processes through /proc, for tests that must show that nothing was left running.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace test_procs {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// The fields of a stat file of /proc that tests need; false when its process or thread is gone.
inline bool read_stat_file(const std::string& file, pid_t pid, ProcStat& out) {
  std::ifstream f(file);
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  long ppid = 0, pgrp = 0, session = 0;
  if (!(rest >> out.state >> ppid >> pgrp >> session)) return false;
  out.pid = pid;
  out.ppid = pid_t(ppid);
  out.pgrp = pid_t(pgrp);
  out.session = pid_t(session);
  return true;
}

// The fields of /proc/<pid>/stat that tests need; false when the process is gone.
inline bool read_stat(pid_t pid, ProcStat& out) {
  return read_stat_file("/proc/" + std::to_string(pid) + "/stat", pid, out);
}

// The calling thread's id, as thread_state takes it.
inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduling state of one of this process's threads ('R' running, 'S' asleep, ...), '?' once
// it is gone.
inline char thread_state(pid_t tid) {
  ProcStat st;
  return read_stat_file("/proc/self/task/" + std::to_string(tid) + "/stat", tid, st) ? st.state
                                                                                    : '?';
}

// Live processes (zombies left out) for which `match` holds.
template <class Match>
std::vector<pid_t> live_processes(Match match) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st;
    if (!read_stat(pid_t(std::stol(name)), st)) continue;
    if (match(st) && st.state != 'Z' && st.state != 'X') out.push_back(st.pid);
  }
  return out;
}

// Live processes whose process group is `pgid`.
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  return live_processes([pgid](const ProcStat& st) { return st.pgrp == pgid; });
}

// Live processes of the session `sid`.
inline std::vector<pid_t> live_session_members(pid_t sid) {
  return live_processes([sid](const ProcStat& st) { return st.session == sid; });
}

// The children of this process (of any of its threads), zombies included.
inline std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "children");
    long pid;
    while (f >> pid) out.push_back(pid_t(pid));
  }
  return out;
}

}  // namespace test_procs
