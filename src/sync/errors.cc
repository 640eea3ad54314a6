/*
 * Builds one failure out of two: Both joins their texts into one message and keeps both as causes
 * in a private PairError node; WithUndo uses it for a failure whose undo also failed.
 */
#include "src/sync/errors.h"

#include <utility>
#include <vector>

namespace vellmoor::sync {
namespace {

// A failure with its own text that wraps two others.
class PairError : public ErrorNode {
 public:
  PairError(std::string message, Error first, Error second)
      : message_(std::move(message)), first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override { return {first_, second_}; }

 private:
  std::string message_;
  Error first_;
  Error second_;
};

}  // namespace

Error Both(const Error& first, std::string_view context, const Error& second) {
  std::string message = first.Message();
  message += "; also ";
  message += context;
  message += ": ";
  message += second.Message();
  // For example, first "disk full", context "also failed to remove" and second "busy" give "disk
  // full; also failed to remove: busy".
  return MakeError<PairError>(std::move(message), first, second);
}

Error WithUndo(const Error& first, const Error& second, std::string_view what) {
  // When the undo succeeded, `first` is returned unchanged, with no added text.
  if (!second) return first;
  return Both(first, "failed to " + std::string(what), second);
}

}  // namespace vellmoor::sync
