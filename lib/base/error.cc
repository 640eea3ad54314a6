/*
 * Holds the three private node kinds (plain text, a context with one cause, and a join of several)
 * plus the Errno and network nodes. Is, IsErrno and As all walk the tree depth-first through
 * Causes.
 */
#include "lib/base/error.h"

#include <cerrno>
#include <cstring>

namespace vellmoor {
namespace {

class TextError : public ErrorNode {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapError : public ErrorNode {
 public:
  WrapError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  // The cause's text is already baked into message_ by Wrap, so Message does not append it again.
  // Causes exists only so that matching can reach the cause.
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

class JoinError : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  // Each joined failure takes its own line. A failure whose message is empty adds no line when it
  // comes first.
  std::string Message() const override {
    std::string out;
    for (const Error& e : errors_) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }
bool ErrorNode::Is(const ErrorNode&) const { return false; }

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Sentinel(std::string message) { return NewError(std::move(message)); }

// Wrap(Errno(ENOENT), "open x") reads "open x: no such file or directory". The text is fixed at
// this point.
Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return MakeError<WrapError>(std::move(message), cause);
}

Error WithCause(std::string message, const Error& cause) {
  return MakeError<WrapError>(std::move(message), cause);
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> failed;
  for (const Error& e : errors) {
    if (e) failed.push_back(e);
  }
  // Successes are dropped first, so {ok, e1, ok} returns e1 itself and not a one-element join.
  if (failed.empty()) return Error();
  if (failed.size() == 1) return failed.front();
  return MakeError<JoinError>(std::move(failed));
}

std::string ErrnoError::Message() const {
  // Texts as the target platform words them; the C library's wording differs
  // between systems for this one.
  if (code_ == ETIMEDOUT) return "operation timed out";
  // The first letter is lowered: "No such file or directory" becomes "no such file or directory".
  std::string text = std::strerror(code_);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool ErrnoError::Is(const ErrorNode& target) const {
  // ENOENT is the only code that counts as anything, and only as ErrNotExist, compared by node
  // address.
  return code_ == ENOENT && &target == ErrNotExist.node();
}

Error Errno(int code) { return MakeError<ErrnoError>(code); }

Error PathError(std::string_view op, std::string_view path, int code) {
  return Wrap(Errno(code), fmt::format("{} {}", op, path));
}

std::string NetError::Message() const {
  std::string out = op_;
  if (!addr_.empty()) out += " " + addr_;
  out += ": " + cause_.Message();
  return out;
}

Error MakeNetError(std::string op, std::string addr, Error cause) {
  return MakeError<NetError>(std::move(op), std::move(addr), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  const ErrorNode* node = err.node();
  const ErrorNode* want = target.node();
  // Two successes match each other, but a success never matches a failure.
  if (node == nullptr || want == nullptr) return node == want;
  if (node == want || node->Is(*want)) return true;
  for (const Error& cause : node->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int code) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return false;
  // The match is by type and code and not by identity, so any ErrnoError with this code anywhere
  // in the chain counts.
  if (auto* e = dynamic_cast<const ErrnoError*>(node); e != nullptr && e->code() == code)
    return true;
  for (const Error& cause : node->Causes()) {
    if (IsErrno(cause, code)) return true;
  }
  return false;
}

// Each sentinel is its own node, so two sentinels with the same text still never match each other.
const Error ErrNotExist = Sentinel("file does not exist");
const Error ErrEOF = Sentinel("EOF");
const Error ErrUnexpectedEOF = Sentinel("unexpected EOF");

}  // namespace vellmoor
