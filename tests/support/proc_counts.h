#pragma once
// A process's open descriptors and threads as /proc shows them, for tests
// that check that connections give back what they took.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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

inline size_t ThreadCount(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

}  // namespace testsupport
