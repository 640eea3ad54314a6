#include "lib/scfg/scfg.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "lib/base/text.h"

namespace vellmoor::scfg {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Appends the character at `line[*i]` (U+FFFD for a byte that is not valid
// UTF-8) and moves past it.
void TakeChar(std::string_view line, std::size_t* i, std::string* word) {
  const text::Rune r = text::DecodeRune(line.substr(*i));
  if (r.value == text::kReplacementChar) {
    text::AppendRune(*word, r.value);
  } else {
    word->append(line.substr(*i, r.size));
  }
  *i += r.size;
}

// Splits one line into words; the failure's text has no line number yet.
Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) return words;
    std::string word;
    if (IsQuote(line[i])) {
      const char quote = line[i++];
      while (true) {
        if (i == n) return Fail(NewError("unterminated quoted string"));
        if (line[i] == quote) {
          ++i;
          break;
        }
        if (line[i] == '\\') {
          ++i;
          if (i == n) return Fail(NewError("unterminated quoted string"));
        }
        TakeChar(line, &i, &word);
      }
      if (i < n && !IsBlank(line[i])) return Fail(NewError("atom not allowed after quoted string"));
    } else {
      while (i < n && !IsBlank(line[i])) {
        if (IsQuote(line[i])) return Fail(NewError("quoted string not allowed after atom"));
        // A backslash at the very end of the line has nothing to escape and
        // stays as it is.
        if (line[i] == '\\' && i + 1 < n) ++i;
        TakeChar(line, &i, &word);
      }
    }
    words.push_back(std::move(word));
  }
}

// Builds the tree from lines fed one at a time.
class Parser {
 public:
  Parser() { stack_.push_back({&root_, 0}); }

  // `line` excludes its line feed.
  Error Line(std::string_view line) {
    ++number_;
    // The limit counts every byte before the line feed, a "\r" included.
    if (line.size() > kMaxLineLength) {
      return Errorf("line {}: line too long (more than {} bytes)", number_, kMaxLineLength);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') return Error();

    Result<std::vector<std::string>> split = SplitWords(line);
    if (!split) return Errorf("line {}: {}", number_, split.error());
    std::vector<std::string>& words = *split;

    const char last = line.back();
    if (words.size() == 1 && last == '}') {
      if (stack_.size() == 1) return Errorf("line {}: unexpected '}}'", number_);
      stack_.pop_back();
      // A directive with a block is reported at the block's end.
      stack_.back().block->back().line = number_;
      return Error();
    }

    Directive d;
    d.line = number_;
    const bool opens = last == '{' && words.back() == "{";
    if (opens) words.pop_back();
    if (!words.empty()) {
      d.name = std::move(words.front());
      d.params.assign(std::make_move_iterator(words.begin() + 1),
                      std::make_move_iterator(words.end()));
    }
    d.has_block = opens;
    if (opens && stack_.size() > kMaxDepth) {
      return Errorf("line {}: blocks nested more than {} deep", number_, kMaxDepth);
    }
    Block* block = stack_.back().block;
    block->push_back(std::move(d));
    if (opens) stack_.push_back({&block->back().children, number_});
    return Error();
  }

  Result<Block> Finish() {
    if (stack_.size() > 1) {
      return Fail(Errorf("line {}: unterminated block", stack_.back().opened_at));
    }
    return std::move(root_);
  }

 private:
  struct Frame {
    Block* block;
    int opened_at;
  };

  // Only the innermost block grows while it is open, so the pointers to outer
  // blocks' children stay valid: each points into the last directive of its
  // parent, which receives no sibling until this block is closed.
  Block root_;
  std::vector<Frame> stack_;
  int number_ = 0;
};

}  // namespace

Result<Block> Parse(std::string_view text) {
  Parser parser;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (Error err = parser.Line(line)) return Fail(err);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return parser.Finish();
}

Result<Block> Read(int fd, std::string_view name) {
  Parser parser;
  std::string pending;  // the current line so far
  char buf[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        // Too long whatever follows.
        if (pending.size() > kMaxLineLength) return Fail(parser.Line(pending));
        break;
      }
      pending.append(chunk.substr(0, nl));
      if (Error err = parser.Line(pending)) return Fail(err);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) {
    if (Error err = parser.Line(pending)) return Fail(err);
  }
  return parser.Finish();
}

}  // namespace vellmoor::scfg
