// Operations on lists of IMAP message flags.
//
// A flag is its text, compared byte for byte ("\seen" is not "\Seen"). A flag
// list is ordered and may repeat a flag. No operation modifies its arguments;
// every list returned is new. All functions are pure, never fail, and may be
// called from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellmoor::flags {

// One flag, for example "\Seen" or a keyword.
using Flag = std::string;
// An ordered list of flags; repetitions allowed.
using FlagList = std::vector<Flag>;

// The five flags that are synchronised; nothing else is kept by Filter.
inline constexpr std::string_view kSeen = "\\Seen";
inline constexpr std::string_view kAnswered = "\\Answered";
inline constexpr std::string_view kFlagged = "\\Flagged";
inline constexpr std::string_view kDeleted = "\\Deleted";
inline constexpr std::string_view kDraft = "\\Draft";

// A change of a flag list. Both lists empty means no change.
struct FlagDiff {
  FlagList ToAdd = {};
  FlagList ToRemove = {};

  bool operator==(const FlagDiff&) const = default;
};

// The flags of `a` that do not occur in `b`, in the order of `a`, repetitions kept.
FlagList Difference(const FlagList& a, const FlagList& b);

// The change that turns `old_flags` into `new_flags`: ToAdd in the order of
// `new_flags`, ToRemove in the order of `old_flags` (both as Difference gives them).
FlagDiff Diff(const FlagList& old_flags, const FlagList& new_flags);

// `current` with `diff` applied: every occurrence of a flag in ToRemove goes,
// then each flag of ToAdd not yet present is appended once. A flag in both
// lists therefore moves to the end.
FlagList Apply(const FlagList& current, const FlagDiff& diff);

// Whether `a` and `b` hold the same flags, each counted once: order and
// repetitions do not matter, case does. A list that repeats a flag says no
// more than one that does not, so [\Seen \Seen] is [\Seen], and never
// [\Seen \Flagged].
bool SameSet(const FlagList& a, const FlagList& b);

// The flags of `list` that are exactly one of the five system flags, in order,
// repetitions kept.
FlagList Filter(const FlagList& list);

// The five system flags as a set, one bit each: what the letters of a Maildir
// file name can say, compared and stored in one byte.
class SystemFlags {
 public:
  constexpr SystemFlags() = default;

  // The system flags among `list`; `others`, when given, tells whether the
  // list holds any other flag besides.
  static SystemFlags Of(const FlagList& list, bool* others = nullptr);
  // The flag of one of the letters D F R S T (\Draft \Flagged \Answered
  // \Seen \Deleted); no flag for any other character.
  static SystemFlags OfLetter(char letter);

  // The flags of the set in the order of their letters (D F R S T).
  FlagList List() const;

  SystemFlags operator|(SystemFlags o) const { return SystemFlags(bits_ | o.bits_); }
  bool operator==(const SystemFlags&) const = default;

 private:
  constexpr explicit SystemFlags(std::uint8_t bits) : bits_(bits) {}
  std::uint8_t bits_ = 0;
};

}  // namespace vellmoor::flags

// Prints as {ToAdd:[\Seen] ToRemove:[]}, the form log lines use for records.
template <>
struct fmt::formatter<vellmoor::flags::FlagDiff> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vellmoor::flags::FlagDiff& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(FormatText(d), ctx);
  }

 private:
  static std::string FormatText(const vellmoor::flags::FlagDiff& d) {
    std::string out = "{ToAdd:";
    AppendList(out, d.ToAdd);
    out += " ToRemove:";
    AppendList(out, d.ToRemove);
    out += '}';
    return out;
  }
  static void AppendList(std::string& out, const vellmoor::flags::FlagList& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      out += list[i];
    }
    out += ']';
  }
};
