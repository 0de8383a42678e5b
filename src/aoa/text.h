#pragma once
// Instance IDs and JSON keys compare without regard to case (ASCII only).
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace aoa {

inline std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

inline std::string Lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

}  // namespace aoa
