// Making and reading message file names.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <vector>

#include "lib/base/text.h"
#include "src/maildir/maildir.h"

namespace vellmoor::maildir {
namespace {

constexpr std::string_view kInfoMarker = ":2,";
constexpr std::string_view kUIDMarker = ",U=";

// Letter <-> flag, in both directions.
struct Letter {
  char letter;
  std::string_view flag;
};
constexpr Letter kLetters[] = {
    {'D', flags::kDraft}, {'F', flags::kFlagged}, {'R', flags::kAnswered},
    {'S', flags::kSeen},  {'T', flags::kDeleted},
};

// Reads the UID from the text after ",U=" (already cut at ":" and ","): white
// space other than a line feed may come first, then decimal digits; whatever
// follows the digits is ignored. No sign, no base prefix, nothing above
// 2^32-1.
std::optional<UID> ParseUID(std::string_view s) {
  while (!s.empty()) {
    if (s.front() == '\n') return std::nullopt;
    text::Rune r = text::DecodeRune(s);
    if (!text::IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<UID>(value);
}

bool IsFlagLetter(char c) {
  return std::any_of(std::begin(kLetters), std::end(kLetters),
                     [c](const Letter& l) { return l.letter == c; });
}

}  // namespace

std::string ExtractUniquePrefix(std::string_view filename) {
  return std::string(filename.substr(0, filename.find(kInfoMarker)));
}

std::string Maildir::formatFlags(const flags::FlagList& flag_list) {
  std::string letters;
  for (const flags::Flag& f : flag_list) {
    for (const Letter& l : kLetters) {
      if (f == l.flag) letters += l.letter;
    }
  }
  std::sort(letters.begin(), letters.end());
  return letters;
}

flags::FlagList Maildir::parseFlags(std::string_view letters) {
  // Every byte of a multi-byte UTF-8 character is above 0x7f, so walking bytes
  // skips other characters exactly as walking characters would.
  flags::FlagList out;
  for (char c : letters) {
    for (const Letter& l : kLetters) {
      if (c == l.letter) out.emplace_back(l.flag);
    }
  }
  return out;
}

flags::SystemFlags Maildir::FlagsOfName(std::string_view filename) {
  flags::SystemFlags out;
  const std::size_t at = filename.find(kInfoMarker);
  if (at == std::string_view::npos) return out;
  for (char c : filename.substr(at + kInfoMarker.size())) out = out | flags::SystemFlags::OfLetter(c);
  return out;
}

std::string Maildir::NameWithFlags(std::string_view name, const flags::FlagDiff& diff) {
  const std::size_t at = name.find(kInfoMarker);
  const std::string_view info =
      at == std::string_view::npos ? std::string_view() : name.substr(at + kInfoMarker.size());
  const std::string letters = formatFlags(flags::Apply(parseFlags(info), diff));
  // The letters of the system flags give way to those of the new flags;
  // every other character stays: a mail client's P (passed), a keyword's
  // lower-case letter. Nothing of them reaches the server, so a rename that
  // dropped them would lose them for good. All are sorted, as Maildir wants
  // them, each character as a whole: a multi-byte one (or a byte that is no
  // UTF-8) is one piece, so sorting never breaks it up.
  std::vector<std::string_view> pieces;
  for (std::string_view rest = info; !rest.empty();) {
    const std::string_view piece = rest.substr(0, text::DecodeRune(rest).size);
    rest.remove_prefix(piece.size());
    const bool flag_letter = piece.size() == 1 && IsFlagLetter(piece.front());
    if (!flag_letter) pieces.push_back(piece);
  }
  for (std::size_t i = 0; i < letters.size(); ++i) {
    pieces.push_back(std::string_view(letters).substr(i, 1));
  }
  // string_view compares bytes as unsigned: ASCII order, and code point order
  // for whole UTF-8 characters.
  std::sort(pieces.begin(), pieces.end());
  std::string out(name.substr(0, at));
  out += kInfoMarker;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

ParsedFilename Maildir::parseFilename(std::string_view filename) {
  ParsedFilename parsed;
  if (std::size_t at = filename.find(kUIDMarker); at != std::string_view::npos) {
    std::string_view uid = filename.substr(at + kUIDMarker.size());
    uid = uid.substr(0, uid.find(':'));
    uid = uid.substr(0, uid.find(','));
    parsed.uid = ParseUID(uid);
  }
  if (std::size_t at = filename.find(kInfoMarker); at != std::string_view::npos) {
    parsed.flags = parseFlags(filename.substr(at + kInfoMarker.size()));
  }
  return parsed;
}

std::optional<UID> Maildir::ExtractTentativeUID(std::string_view filename) {
  return parseFilename(filename).uid;
}

Result<std::string> Maildir::generateFilename(UID uid, const flags::FlagList& flag_list) const {
  const std::time_t seconds = std::time(nullptr);
  unsigned char random[4];
  if (Error err = env_->RandomBytes(random)) return Fail(err);
  return fmt::format("{}.{:02x}{:02x}{:02x}{:02x}{}{}{}{}", static_cast<std::int64_t>(seconds),
                     random[0], random[1], random[2], random[3], kUIDMarker, uid, kInfoMarker,
                     formatFlags(flag_list));
}

}  // namespace vellmoor::maildir
