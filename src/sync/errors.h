// Failures of the synchroniser's own making, and the form of a failure that
// carries a second one beside it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vellmoor::sync {

// A FETCH of a whole message came back without its body (NIL or no body
// section at all).
inline const Error ErrNoMessageBody = Sentinel("server sent no body for the message");

// An APPEND reply without APPENDUID, for a message that could not be found
// by its content afterwards either.
inline const Error ErrAppendUIDUnknown = Sentinel(
    "server reported no UID for the appended message (no APPENDUID) and no new message with its "
    "content was found");

// The local file was changed (written to, replaced) while its upload was
// under way, so the server's copy may not be what the file holds.
inline const Error ErrFileChanged = Sentinel("file changed while it was uploaded");

// The local file is empty and was modified a moment ago: it is most likely
// still being written, and is uploaded once it has been left alone.
inline const Error ErrFileStillEmpty = Sentinel("file is empty and may still be being written");

// A server flag change for a message whose file is in neither new nor cur of
// a folder that has both: deleted locally, most likely, which the local scan
// carries to the server; but a file that a mail reader renamed just then can
// escape a look-up too. The remote scan keeps such a change for its next run
// rather than store a HIGHESTMODSEQ past it.
inline const Error ErrLocalFileMissing = Sentinel("the message's file is not in the folder");

// The server's copy of a message is gone while its file, uploaded a moment
// ago, may still be being written: whether the file holds more than the copy
// did is told once it has been left alone. The remote scan keeps such a
// deletion for its next run rather than store a HIGHESTMODSEQ past it.
inline const Error ErrFileNotLeftAlone = Sentinel("the message's file may still be being written");

// "<first>; also failed to <what>: <second>", both testable as causes; just
// `first` when `second` is success.
Error WithUndo(const Error& first, const Error& second, std::string_view what);

// "<text of first>; also <context>: <second>" with both as causes; the form of
// "failed to select mailbox: %w; also failed to create mailbox: %w".
Error Both(const Error& first, std::string_view context, const Error& second);

}  // namespace vellmoor::sync
