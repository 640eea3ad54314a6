// Framing: splitting the byte stream into whole responses, literals included,
// within the parser's limits.
#include "lib/imapclient/parser.h"

namespace vellmoor::imapclient {

void ResponseParser::Feed(std::string_view bytes) {
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    line_start_ -= start_;
    scan_ -= start_;
    if (literal_end_ != 0) literal_end_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

bool ResponseParser::Frame(std::size_t* end, Error* err) {
  while (true) {
    if (literal_end_ != 0) {
      if (buf_.size() < literal_end_) return false;
      line_start_ = scan_ = literal_end_;
      literal_end_ = 0;
    }
    std::size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      if (buf_.size() - line_start_ > limits_.max_line) {
        *err = Errorf("response line longer than {} bytes", limits_.max_line);
      } else if (buf_.size() - start_ > limits_.max_response) {
        *err = Errorf("response larger than {} bytes", limits_.max_response);
      }
      return false;
    }
    std::size_t eol = nl;
    if (eol > line_start_ && buf_[eol - 1] == '\r') --eol;
    if (eol - line_start_ > limits_.max_line) {
      *err = Errorf("response line longer than {} bytes", limits_.max_line);
      return false;
    }
    if (eol == line_start_ && line_start_ == start_) {
      // A blank line between responses carries nothing.
      start_ = line_start_ = scan_ = nl + 1;
      continue;
    }
    // A line ending in "{n}" (or "{n+}") is followed by n bytes of literal.
    std::size_t close = eol;
    if (close > line_start_ && buf_[close - 1] == '}') {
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
          *err = Errorf("literal larger than {} bytes", limits_.max_literal);
          return false;
        }
        std::size_t after = nl + 1;
        if (n > limits_.max_response || after - start_ > limits_.max_response - n) {
          *err = Errorf("response larger than {} bytes", limits_.max_response);
          return false;
        }
        literal_end_ = after + static_cast<std::size_t>(n);
        scan_ = after;
        continue;
      }
    }
    if (nl + 1 - start_ > limits_.max_response) {
      *err = Errorf("response larger than {} bytes", limits_.max_response);
      return false;
    }
    *end = nl + 1;
    return true;
  }
}

ResponseParser::Result ResponseParser::Next(Response* out, Error* err) {
  if (failed_) {
    *err = failed_;
    return Result::kError;
  }
  std::size_t end = 0;
  Error frame_err;
  if (!Frame(&end, &frame_err)) {
    if (!frame_err) return Result::kNeedMore;
    failed_ = frame_err;
    *err = failed_;
    return Result::kError;
  }
  Error parse_err =
      ParseResponse(std::string_view(buf_).substr(start_, end - start_), limits_, out);
  start_ = line_start_ = scan_ = end;
  if (parse_err) {
    failed_ = parse_err;
    *err = failed_;
    return Result::kError;
  }
  return Result::kResponse;
}

ResponseParser::Phase ResponseParser::phase() const {
  if (literal_end_ != 0) return Phase::kLiteral;
  if (buf_.size() > start_) return Phase::kLine;
  return Phase::kIdle;
}

}  // namespace vellmoor::imapclient
