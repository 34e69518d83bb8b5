#pragma once
// What this test process holds right now: heap bytes in use and threads alive, for tests
// that check a flood or a storm leaves nothing behind; what a child process holds (resident
// memory, descriptors), for the same checks on the real program; and the processes a child
// has started, the processor time they have used and the memory they hold, for benchmarks of
// a whole program.

#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang only): ASan's own allocator
// serves every allocation, so malloc statistics would show nothing.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ov::testsupport {

/// Bytes the allocator has handed out and not taken back.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

/// Threads of this process alive now (0 when /proc cannot be read).
inline std::size_t threads_alive() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

/// The resident memory (VmRSS) of process `pid`; 0 when it cannot be read.
inline std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

/// The threads of process `pid` alive now (0 when /proc cannot be read).
inline std::size_t process_threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoull(line.substr(8));
  }
  return 0;
}

/// The descriptors process `pid` holds open (0 when /proc cannot be read).
inline std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

/// One process as /proc shows it now.
struct ProcessEntry {
  pid_t parent = 0;
  std::string name;              // its command name (at most 15 characters)
  unsigned long long ticks = 0;  // processor time used, user and system, in clock ticks
};

/// Every process alive now, by pid.
inline std::map<pid_t, ProcessEntry> processes_now() {
  std::map<pid_t, ProcessEntry> processes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(it->path() / "stat");
    std::string line;
    if (!std::getline(file, line)) continue;  // ended meanwhile
    // The command name in parentheses may hold spaces: the fields start after its last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> field;
    for (std::string f; field.size() < 13 && fields >> f;) field.push_back(f);
    if (field.size() < 13) continue;
    // From the state on: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt,
    // majflt, cmajflt, utime, stime.
    processes[static_cast<pid_t>(std::stol(name))] = {
        static_cast<pid_t>(std::stol(field[1])), line.substr(open + 1, close - open - 1),
        std::stoull(field[11]) + std::stoull(field[12])};
  }
  return processes;
}

/// `root` and every process below it that is alive now.
inline std::map<pid_t, ProcessEntry> process_tree(pid_t root) {
  auto processes = processes_now();
  std::map<pid_t, ProcessEntry> tree;
  for (const auto& [pid, entry] : processes) {
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        tree.emplace(pid, entry);
        break;
      }
      const auto up = processes.find(at);
      if (up == processes.end()) break;
      at = up->second.parent;
    }
  }
  return tree;
}

/// Seconds of processor time (user and system) that `root` and every process below it have
/// used so far, read from /proc. Processes that already ended count only once their parent
/// reaped them (as its children's time), so a window of measurement should see them alive.
inline double process_tree_cpu_seconds(pid_t root) {
  unsigned long long ticks = 0;
  for (const auto& [pid, entry] : process_tree(root)) ticks += entry.ticks;
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The proportional set size of process `pid` in bytes (its share of every page it maps),
/// from /proc/<pid>/smaps_rollup; 0 when that cannot be read.
inline std::size_t process_pss_bytes(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("Pss:")) continue;
    std::istringstream fields(line.substr(4));
    std::size_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

}  // namespace ov::testsupport
