// Framing: splitting the byte stream into whole responses, literals included,
// within the parser's limits.
#include <algorithm>

#include "lib/imapclient/parser.h"

namespace vellmoor::imapclient {
namespace {

// Whether the first line of a response is a status response or a
// continuation request, whose text (resp-text) carries no literal: a "{n}" at
// its end is text, and the line is the whole response.
bool CarriesRespText(std::string_view line) {
  if (line.starts_with('+')) return true;
  if (!line.starts_with("* ")) return !line.starts_with('*');  // tagged: always a status
  line.remove_prefix(2);
  std::string_view word = line.substr(0, line.find(' '));
  auto is = [&](std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != upper[i]) return false;
    }
    return true;
  };
  return is("OK") || is("NO") || is("BAD") || is("BYE") || is("PREAUTH");
}

}  // namespace

void ResponseParser::Feed(std::string_view bytes) {
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    // Drop what was taken. After a large response the rest moves to a buffer
    // of its own size, so that the peak is not kept for the connection's life.
    std::size_t keep = buf_.size() - start_ + bytes.size();
    if (buf_.capacity() > kRetainedCapacity && keep < buf_.capacity() / 4) {
      std::string rest;
      rest.reserve(std::max(keep, kRetainedCapacity / 4));
      rest.append(buf_, start_);
      buf_.swap(rest);
    } else {
      buf_.erase(0, start_);
    }
    line_start_ -= start_;
    scan_ -= start_;
    if (literal_end_ != 0) literal_end_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

void ResponseParser::Release() {
  if (start_ != buf_.size() || buf_.capacity() <= kRetainedCapacity) return;
  std::string().swap(buf_);
  start_ = line_start_ = scan_ = 0;
}

Result<std::optional<std::size_t>> ResponseParser::Frame() {
  while (true) {
    if (literal_end_ != 0) {
      if (buf_.size() < literal_end_) return std::nullopt;
      line_start_ = scan_ = literal_end_;
      literal_end_ = 0;
    }
    std::size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      if (buf_.size() - line_start_ > limits_.max_line) {
        return Fail(Errorf("response line longer than {} bytes", limits_.max_line));
      }
      if (buf_.size() - start_ > limits_.max_response) {
        return Fail(Errorf("response larger than {} bytes", limits_.max_response));
      }
      return std::nullopt;
    }
    std::size_t eol = nl;
    if (eol > line_start_ && buf_[eol - 1] == '\r') --eol;
    if (eol - line_start_ > limits_.max_line) {
      return Fail(Errorf("response line longer than {} bytes", limits_.max_line));
    }
    if (eol == line_start_ && line_start_ == start_) {
      // A blank line between responses carries nothing.
      start_ = line_start_ = scan_ = nl + 1;
      continue;
    }
    // A line ending in "{n}" (or "{n+}") is followed by n bytes of literal,
    // unless it is the text of a status response or a continuation request.
    bool resp_text = line_start_ == start_ &&
                     CarriesRespText(std::string_view(buf_).substr(line_start_, eol - line_start_));
    std::size_t close = eol;
    if (!resp_text && close > line_start_ && buf_[close - 1] == '}') {
      std::size_t p = close - 1;
      if (p > line_start_ && buf_[p - 1] == '+') --p;
      std::size_t digits_end = p;
      while (p > line_start_ && buf_[p - 1] >= '0' && buf_[p - 1] <= '9' && digits_end - p < 19) {
        --p;
      }
      if (p < digits_end && p > line_start_ && buf_[p - 1] == '{') {
        // At most 19 digits were taken, so this cannot overflow.
        std::uint64_t n = 0;
        for (std::size_t i = p; i < digits_end; ++i) {
          n = n * 10 + static_cast<std::uint64_t>(buf_[i] - '0');
        }
        if (n > limits_.max_literal) {
          return Fail(Errorf("literal larger than {} bytes", limits_.max_literal));
        }
        std::size_t after = nl + 1;
        if (n > limits_.max_response || after - start_ > limits_.max_response - n) {
          return Fail(Errorf("response larger than {} bytes", limits_.max_response));
        }
        literal_end_ = after + static_cast<std::size_t>(n);
        scan_ = after;
        continue;
      }
    }
    if (nl + 1 - start_ > limits_.max_response) {
      return Fail(Errorf("response larger than {} bytes", limits_.max_response));
    }
    return nl + 1;
  }
}

Result<std::optional<Response>> ResponseParser::Next() {
  if (failed_) return Fail(failed_);
  Result<std::optional<std::size_t>> end = Frame();
  if (!end) {
    failed_ = end.error();
    return Fail(failed_);
  }
  if (!*end) return std::nullopt;
  Result<Response> r =
      ParseResponse(std::string_view(buf_).substr(start_, **end - start_), limits_);
  start_ = line_start_ = scan_ = **end;
  if (!r) {
    failed_ = r.error();
    return Fail(failed_);
  }
  // A connection may stay idle for hours after a large message.
  Release();
  return *std::move(r);
}

ResponseParser::Phase ResponseParser::phase() const {
  if (literal_end_ != 0) return Phase::kLiteral;
  if (buf_.size() > start_) return Phase::kLine;
  return Phase::kIdle;
}

}  // namespace vellmoor::imapclient
