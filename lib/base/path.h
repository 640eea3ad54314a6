// Lexical path operations on "/"-separated text; nothing touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vellmoor::path {

// The shortest equivalent of `p`: repeated "/" become one, "." components
// vanish, a ".." component removes the component before it (at the root it
// vanishes; in a relative path with nothing before it, it stays), and a
// trailing "/" is dropped. The empty path cleans to ".".
std::string Clean(std::string_view p);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string Join(std::initializer_list<std::string_view> parts);

// The last element of `p` ("c" for "a/b/c"); "." for "", "/" for "/".
std::string Base(std::string_view p);

// Everything but the last element, cleaned ("a/b" for "a/b/c").
std::string Dir(std::string_view p);

}  // namespace vellmoor::path
