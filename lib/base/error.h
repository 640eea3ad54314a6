// Failures as values.
//
// An Error is either success (empty) or a shared, immutable node that holds the
// failure's text and, optionally, the failures it wraps. Callers test the kind of
// a failure through every wrapping layer, never by parsing its text:
//
//   Is(err, ErrCanceled)           a sentinel value, by identity
//   IsErrno(err, ENOENT)           a system error number
//   As<UIDValidityMismatch>(err)   a typed failure carrying data
//
// Success costs nothing: an empty Error is a null pointer.
//
// Thread-safety: Error values are immutable and may be copied and read from any
// thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellmoor {

class Error;

// The node behind a failure. Subclass it for a typed failure that carries data;
// build one with MakeError<T>(...).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;

  // The whole text of the failure, its causes included.
  virtual std::string Message() const = 0;

  // The failures this one wraps: none, one (a context put in front of a cause),
  // or several (a joined failure).
  virtual std::vector<Error> Causes() const;

  // Whether this node counts as `target` beyond identity. A system error with
  // ENOENT counts as ErrNotExist, for example.
  virtual bool Is(const ErrorNode& target) const;
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  bool ok() const { return node_ == nullptr; }
  // True when this is a failure: `if (err) return err;`.
  explicit operator bool() const { return node_ != nullptr; }

  // The failure's text; empty for success.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }

  const ErrorNode* node() const { return node_.get(); }

  // Marks a deliberately dropped result.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A failure with a text and no cause.
Error NewError(std::string message);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// `context + ": " + cause`, keeping the cause testable. Wrapping success gives success.
Error Wrap(const Error& cause, std::string_view context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A failure with the exact text `message` that wraps `cause`, for messages in
// which the cause does not stand at the end ("%w: %d").
Error WithCause(std::string message, const Error& cause);

// One failure of all the given failures, one per line; success when all are
// success, the single failure itself when only one is.
Error Join(const std::vector<Error>& errors);

// A system error number. Its text is the system's description in lower case
// ("no such file or directory"); ETIMEDOUT reads "operation timed out".
Error Errno(int code);

// Like the file-system failures of most runtimes: "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int code);

// A sentinel: a failure compared by identity. Define one per kind as a global
// `inline const Error ErrSomething = Sentinel("...")`.
Error Sentinel(std::string message);

// Whether `err`, or any failure it wraps, is `target` (by identity, or because
// a node says it counts as it).
bool Is(const Error& err, const Error& target);

// Whether `err`, or any failure it wraps, is the system error `code`.
bool IsErrno(const Error& err, int code);

// The first node of type T in `err` or the failures it wraps, or null.
template <typename T>
const T* As(const Error& err);

template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// The node of a system error number.
class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Is(const ErrorNode& target) const override;

 private:
  int code_;
};

// A failed operation on a network connection (dial, read, write): the kind that
// callers treat as "the connection is gone". Text: "<op> <addr>: <cause>".
class NetError : public ErrorNode {
 public:
  NetError(std::string op, std::string addr, Error cause)
      : op_(std::move(op)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, addr_;
  Error cause_;
};

Error MakeNetError(std::string op, std::string addr, Error cause);

// Common sentinels.
extern const Error ErrNotExist;       // "file does not exist"; ENOENT counts as it
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

template <typename T>
const T* As(const Error& err) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return nullptr;
  if (auto* t = dynamic_cast<const T*>(node)) return t;
  for (const Error& cause : node->Causes()) {
    if (auto* t = As<T>(cause)) return t;
  }
  return nullptr;
}

}  // namespace vellmoor

// Errors print as their message with fmt ("{}").
template <>
struct fmt::formatter<vellmoor::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vellmoor::Error& e, Ctx& ctx) const {
    std::string m = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
