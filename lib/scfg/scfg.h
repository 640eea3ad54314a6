// A reader for scfg, a small line-based configuration format:
//
//   # a comment
//   account work {
//       server imap.example.com:993
//       password-cmd pass show "mail/work one"
//   }
//
// Each line is one directive: a name followed by parameters, split at spaces and
// tabs. Words may be quoted with double or single quotes (the quotes are removed,
// blanks inside stay); a backslash makes the next character part of the word,
// inside quotes or not. A quote may only begin a word, and a closing quote must
// end it. Bytes that are not valid UTF-8 become U+FFFD. A line whose first word
// begins with an unquoted, unescaped "#" is a comment; a "#" anywhere else is an
// ordinary character.
//
// Blocks are decided by the line's own last character: a line whose last word is
// "{" and whose last character is "{" opens a child block of its directive; a
// line of one word whose last character is "}" closes the innermost block. A
// blank after the brace defeats both rules (the brace is then an ordinary word).
//
// The reader knows nothing of any key: it returns the tree, and the caller
// decodes it. All functions are thread-safe (they share no state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace vellmoor::scfg {

// The longest line accepted, in bytes before its line feed (a "\r" counts).
inline constexpr std::size_t kMaxLineLength = 65535;

// The most blocks open at once. Every walk over a tree (its destruction
// included) recurses once per level, so the depth must stay small whatever the
// input; a configuration needs two levels.
inline constexpr std::size_t kMaxDepth = 100;

struct Directive;
using Block = std::vector<Directive>;

struct Directive {
  std::string name;
  std::vector<std::string> params;
  // The directive's child block; empty both without a block and for "{ }".
  Block children;
  // Whether the directive opened a block.
  bool has_block = false;
  // The line to report the directive with: its own line, or for a directive
  // with a block the line of the block's closing "}". Numbered from 1.
  int line = 0;
};

// Parses a whole text into its tree. Lines end with "\n"; a "\r" before it is
// dropped.
//
// Failures:
//   "line N: unterminated quoted string"
//   "line N: quoted string not allowed after atom"
//   "line N: atom not allowed after quoted string"
//   "line N: unterminated block"        (N: the line that opened the block)
//   "line N: unexpected '}'"            (a "}" outside any block)
//   "line N: line too long (more than 65535 bytes)"
//   "line N: blocks nested more than 100 deep"  (N: the line that opens the
//                                               block one level too deep)
Result<Block> Parse(std::string_view text);

// Like Parse, reading the open file descriptor `fd` (not closed here) to its
// end or to the first failure, whichever comes first; a line that is too long
// ends the read at once. A read failure is reported as
// "read <name>: <system error text>".
Result<Block> Read(int fd, std::string_view name);

}  // namespace vellmoor::scfg
