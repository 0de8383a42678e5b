#pragma once
// Runs a program to its end with the given input and environment, and
// captures what it wrote.
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "",
                         const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace testsupport
