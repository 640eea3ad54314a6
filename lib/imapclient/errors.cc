/*
 * Builds a StatusError's message from its reply: the kind word, then the response code and any
 * arguments in brackets, then any text, each separated by one space.
 */
#include "lib/imapclient/errors.h"

namespace vellmoor::imapclient {

std::string StatusError::Message() const {
  std::string out(StatusKindName(reply_.kind));
  if (reply_.code) {
    out += " [" + reply_.code->name;
    if (!reply_.code->args.empty()) out += " " + reply_.code->args;
    out += "]";
  }
  if (!reply_.text.empty()) out += " " + reply_.text;
  return out;
}

}  // namespace vellmoor::imapclient
