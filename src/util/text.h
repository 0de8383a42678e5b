#pragma once
// Texts from outside made fit for a line: white space trimmed, or a text a
// device chose cleaned.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The text without white space at either end.
std::string TrimSpace(std::string_view s);

// The longest device text kept, in bytes.
inline constexpr size_t kDeviceTextMax = 300;

// A text a device chose (USB product, serial and interface strings, a
// companion app's texts) as it may reach a log line or the console: at most
// kDeviceTextMax bytes, cut between characters, and every control character
// (C0, DEL, C1) and every byte that is not part of valid UTF-8 shown as '?',
// so that no such text can start a line of its own or upset a terminal.
std::string DeviceText(std::string_view text);

}  // namespace util
