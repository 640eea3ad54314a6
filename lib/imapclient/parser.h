// The response parser: bytes in, responses out, no I/O.
//
// Feed() appends what was read from the connection; Next() hands out one
// complete response at a time, or says that more bytes are needed. A response
// is framed first (its lines and the literals "{n}" at their ends) and parsed
// only once it is complete, so a parse never waits for input. Hard limits on
// the length of a line, the size of a literal, the size of a whole response
// and the nesting of parentheses keep a hostile or broken server from making
// the parser use unbounded memory or stack: crossing one is an error.
//
// After an error the parser is spent: the connection is not in a known state
// any more. Not thread-safe: one parser per connection, used by its reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/imapclient/response.h"

namespace vellmoor::imapclient {

struct ParserLimits {
  std::size_t max_line = 16 << 20;                  // one line, without its literals
  std::size_t max_literal = 1 << 30;                // one literal
  std::size_t max_response = std::size_t{1} << 31;  // all lines and literals of a response
  int max_depth = 64;                               // nested parentheses
};

class ResponseParser {
 public:
  explicit ResponseParser(ParserLimits limits = {}) : limits_(limits) {}

  // Where the parser stands in the byte stream, for the reader's time limits.
  enum class Phase { kIdle, kLine, kLiteral };

  void Feed(std::string_view bytes);

  // The next complete response, or nothing when more bytes are needed. A
  // failure says what was wrong; every later call fails the same way.
  [[nodiscard]] Result<std::optional<Response>> Next();

  // kIdle when no response has begun; kLiteral while the bytes of a literal
  // are awaited; kLine while the rest of a begun response is.
  Phase phase() const;

  // The memory the parser holds for bytes not yet taken, in bytes. It grows
  // with a large response and shrinks again once that response is taken.
  std::size_t BufferCapacity() const { return buf_.capacity(); }

 private:
  // Frames the next response: its end once it is complete, nothing while more
  // bytes are needed.
  Result<std::optional<std::size_t>> Frame();
  // Gives the buffer's memory back when it is empty and larger than it need be.
  void Release();

  // What the buffer may keep between responses: enough for most messages.
  static constexpr std::size_t kRetainedCapacity = 1 << 20;

  ParserLimits limits_;
  std::string buf_;
  std::size_t start_ = 0;        // first byte of the current response
  std::size_t line_start_ = 0;   // first byte of the current line
  std::size_t scan_ = 0;         // where the search for "\n" resumes
  std::size_t literal_end_ = 0;  // end of the awaited literal; 0 when none
  Error failed_;
};

// ATOM-CHAR of the grammar: any 7-bit character except the controls and the
// atom-specials "(){ %*\"\\]". Shared with the command encoder.
bool IsAtomChar(char c);

// Parses one complete, framed response ("* 1 EXISTS\r\n"). Exposed for tests.
[[nodiscard]] Result<Response> ParseResponse(std::string_view framed, const ParserLimits& limits);

}  // namespace vellmoor::imapclient
