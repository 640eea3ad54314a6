// Text helpers: UTF-8 decoding, Unicode classes, and the double-quoted form
// with backslash escapes used in messages (%q) and in log values.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellmoor::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 character at the start of `s`. An invalid or truncated
// sequence decodes as U+FFFD with size 1; an empty `s` gives size 0.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);

// White space as Unicode defines it: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0 and the other White_Space characters.
bool IsSpace(char32_t r);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Other spaces (U+00A0, U+2000 ...) are not printable.
bool IsPrint(char32_t r);

// Whether `a` and `b` are the same but for the letter case of ASCII letters
// (protocol keywords: "NIL", "\\Noselect").
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xHH for other control bytes, DEL and bytes that are not valid UTF-8,
// \uHHHH or \UHHHHHHHH for other characters that are not printable; printable
// characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace vellmoor::text
