#pragma once
// The message forms that the program's texts use besides libfmt's own:
// %q (quoted with escapes), %x on bytes, %#x, %v of a list, and a capped dump
// for log lines that carry outside input.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace util {

// Length of the valid UTF-8 sequence at s[i] and its code point in *rune; 0
// when the byte does not start one (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* rune);

// A text in double quotes with backslash escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Lower-case hexadecimal of every byte, no separators.
std::string Hex(std::span<const uint8_t> data);
inline std::string Hex(std::string_view s) {
  return Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Like Hex, but at most `maxBytes` bytes, then "..." when there were more:
// outside input must not be able to fill the log.
std::string HexCapped(std::span<const uint8_t> data, size_t maxBytes = 256);

// Hexadecimal with the prefix 0x (the %#x form), lower case.
inline std::string HexPrefixed(uint64_t v) { return fmt::format("{:#x}", v); }

// A list as [a b c].
template <typename T>
std::string List(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace util
