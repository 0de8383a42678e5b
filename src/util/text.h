#pragma once
// Letter case and white space in ASCII texts such as device IDs, service
// names and tools' output; bytes outside ASCII stay as they are.
#include <string>
#include <string_view>

namespace util {

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// The text without white space at either end.
std::string TrimSpace(std::string_view s);

}  // namespace util
