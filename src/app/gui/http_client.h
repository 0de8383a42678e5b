#pragma once
// The small HTTP client with which a new copy asks an earlier one for its
// version, to show its window or to quit.
#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.h"

namespace app {

struct httpReply {
  int status = 0;
  std::string body;  // at most the limit's first bytes
};

// One request with the content type text/plain and an empty body, the whole
// exchange within the time-out. No reply (refused, silent, not HTTP) is an error.
util::Result<httpReply> httpExchange(const std::string& hostPort, const std::string& method, const std::string& path,
                                     std::chrono::milliseconds timeout, size_t bodyLimit = 4096);

}  // namespace app
