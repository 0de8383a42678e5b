#pragma once
// A process's open descriptors, threads and children as /proc shows them,
// for tests that check that connections give back what they took, and for
// tests that must know another thread or process got as far as they think.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/processes.h"

namespace testsupport {

// "self" or a process id.
inline size_t OpenDescriptors(const std::string& pid = "self") {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The process's threads with that name (see platform::NameThisThread).
inline size_t ThreadsNamed(const std::string& pid, const std::string& name) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string got;
    if (comm && std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

// The process's descriptors of TCP sockets whose local port is `port`, in
// the caller's network namespace.
inline size_t TcpSocketsOnPort(const std::string& pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (!ec && target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// A thread of this process with that name (see platform::NameThisThread) is
// asleep in the kernel: blocked on a lock, a condition, a pipe or a socket.
// A thread that names itself just before such a call is then inside it.
inline bool ThreadAsleep(const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm"), stat(it->path() / "stat");
    std::string got, line;
    if (!std::getline(comm, got) || got != name || !std::getline(stat, line)) continue;
    // The state follows the name in parentheses, which may hold anything.
    auto close = line.rfind(')');
    if (close != std::string::npos && line.compare(close + 1, 3, " S ") == 0) return true;
  }
  return false;
}

// This process's children that have not been collected yet, running or
// ended; with a state ("Z") only those in it. Once none is left, every child
// started before has ended and been collected.
inline size_t ChildProcesses(const std::string& state = "") {
  const std::string self = std::to_string(platform::CurrentProcessId());
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string got, ppid;
    fields >> got >> ppid;
    if (ppid == self && (state.empty() || got == state)) ++n;
  }
  return n;
}

inline size_t ThreadCount(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

}  // namespace testsupport
