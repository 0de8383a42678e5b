#pragma once
// Instance IDs and JSON keys compare without regard to case (ASCII only).
// Texts that a phone chooses are cleaned once, where they enter.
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

// The longest phone text kept, in bytes.
inline constexpr size_t kPhoneTextMax = 300;

// A text the phone chose (its USB product and interface strings, the
// companion app's texts) as it may reach a log line or the console: at most
// kPhoneTextMax bytes, cut between characters, and every control character
// (C0, DEL, C1) and every byte that is not part of valid UTF-8 shown as '?',
// so that no such text can start a line of its own or upset a terminal.
std::string PhoneText(std::string_view text);

}  // namespace aoa
