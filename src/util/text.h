#pragma once
// White space around texts such as a tool's output.
#include <string>
#include <string_view>

namespace util {

// The text without white space at either end.
std::string TrimSpace(std::string_view s);

}  // namespace util
