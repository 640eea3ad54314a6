// Operations under way: their entries in the metadata table.
//
// An entry's key is "pending", the mailbox, and the kind's letter followed by
// the operation's id, separated by tabs, which no mailbox name holds (the
// Maildir store refuses control characters in a name), so that one mailbox's
// entries are the keys between "pending\t<mailbox>\t" and "pending\t<mailbox>\n".
// Its value is the operation's fields, one per line, with "\" and line feeds
// escaped (file names written by other programs may hold anything but "/").
#include "src/status/pending.h"

#include <charconv>

#include "lib/base/text.h"
#include "src/status/conn.h"
#include "src/status/status.h"

namespace vellmoor::status {
namespace {

constexpr std::string_view kKeyHead = "pending\t";
constexpr std::string_view kFormat = "1";

char KindLetter(PendingOp::Kind kind) {
  switch (kind) {
    case PendingOp::Kind::kDownload:
      return 'd';
    case PendingOp::Kind::kUpload:
      return 'u';
    case PendingOp::Kind::kRemoteFlags:
      return 'r';
    case PendingOp::Kind::kLocalFlags:
      return 'l';
    case PendingOp::Kind::kCheck:
      return 'c';
  }
  return '?';
}

std::optional<PendingOp::Kind> KindOf(std::string_view letter) {
  if (letter == "d") return PendingOp::Kind::kDownload;
  if (letter == "u") return PendingOp::Kind::kUpload;
  if (letter == "r") return PendingOp::Kind::kRemoteFlags;
  if (letter == "l") return PendingOp::Kind::kLocalFlags;
  if (letter == "c") return PendingOp::Kind::kCheck;
  return std::nullopt;
}

void AppendField(std::string& out, std::string_view field) {
  if (!out.empty()) out += '\n';
  for (char c : field) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The fields of `value`, unescaped; nullopt when an escape is broken.
std::optional<std::vector<std::string>> SplitFields(std::string_view value) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\n') {
      fields.emplace_back();
    } else if (c != '\\') {
      fields.back() += c;
    } else if (++i < value.size() && (value[i] == '\\' || value[i] == 'n')) {
      fields.back() += value[i] == 'n' ? '\n' : '\\';
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string PendingOp::id() const {
  return kind == Kind::kUpload ? filename.substr(0, filename.find(":2,")) : std::to_string(uid);
}

std::string PendingKey(std::string_view mailbox, const PendingOp& op) {
  std::string key(kKeyHead);
  key += mailbox;
  key += '\t';
  key += KindLetter(op.kind);
  key += op.id();
  return key;
}

std::pair<std::string, std::string> PendingRange(std::string_view mailbox) {
  std::string low(kKeyHead);
  low += mailbox;
  std::string high = low + '\n';
  low += '\t';
  return {std::move(low), std::move(high)};
}

std::string EncodePending(const PendingOp& op) {
  std::string out;
  AppendField(out, kFormat);
  AppendField(out, std::string(1, KindLetter(op.kind)));
  AppendField(out, std::to_string(op.uid));
  AppendField(out, op.filename);
  AppendField(out, op.newFilename);
  AppendField(out, joinFlags(op.oldFlags));
  AppendField(out, joinFlags(op.newFlags));
  AppendField(out, std::to_string(op.modSeq));
  AppendField(out, op.digest);
  AppendField(out, op.landed ? "1" : "0");
  AppendField(out, "0");  // no longer read: the file's change time before a rename
  AppendField(out, std::to_string(op.notedAt));
  AppendField(out, std::to_string(op.size));
  AppendField(out, std::to_string(op.uidNext));
  AppendField(out, std::to_string(op.stamp.device));
  AppendField(out, std::to_string(op.stamp.inode));
  AppendField(out, std::to_string(op.stamp.size));
  AppendField(out, std::to_string(op.stamp.mtimeSec));
  AppendField(out, std::to_string(op.stamp.mtimeNsec));
  return out;
}

Result<PendingOp> DecodePending(std::string_view value) {
  const Error bad = Errorf("malformed entry");
  std::optional<std::vector<std::string>> f = SplitFields(value);
  // The fields after the eleventh came later: an entry without them reads
  // them as 0. The file's stamp comes whole or not at all.
  if (!f || f->size() < 11 || (f->size() > 14 && f->size() != 19) || (*f)[0] != kFormat) {
    return Fail(bad);
  }
  std::optional<PendingOp::Kind> kind = KindOf((*f)[1]);
  PendingOp op;
  std::int64_t unused = 0;
  if (!kind || !ParseNumber((*f)[2], &op.uid) || !ParseNumber((*f)[7], &op.modSeq) ||
      ((*f)[9] != "0" && (*f)[9] != "1") || !ParseNumber((*f)[10], &unused) ||
      (f->size() >= 12 && !ParseNumber((*f)[11], &op.notedAt)) ||
      (f->size() >= 13 && !ParseNumber((*f)[12], &op.size)) ||
      (f->size() >= 14 && !ParseNumber((*f)[13], &op.uidNext))) {
    return Fail(bad);
  }
  if (f->size() == 19 &&
      (!ParseNumber((*f)[14], &op.stamp.device) || !ParseNumber((*f)[15], &op.stamp.inode) ||
       !ParseNumber((*f)[16], &op.stamp.size) || !ParseNumber((*f)[17], &op.stamp.mtimeSec) ||
       !ParseNumber((*f)[18], &op.stamp.mtimeNsec))) {
    return Fail(bad);
  }
  op.kind = *kind;
  op.filename = std::move((*f)[3]);
  op.newFilename = std::move((*f)[4]);
  op.oldFlags = splitFlags((*f)[5]);
  op.newFlags = splitFlags((*f)[6]);
  op.digest = std::move((*f)[8]);
  op.landed = (*f)[9] == "1";
  return op;
}

Result<std::vector<PendingOp>> Repository::GetPending(std::string_view mailbox) {
  const auto [low, high] = PendingRange(mailbox);
  Lease lease(conn_.get(), nullptr);
  Result<sqlite::Statement*> st =
      lease.Prepare("SELECT key, value FROM metadata WHERE key > ? AND key < ?", low, high);
  if (!st) return Fail(Wrap(st.error(), "failed to query pending operations"));
  std::vector<PendingOp> out;
  while (true) {
    Result<bool> row = lease.Next(*st);
    if (!row) return Fail(Wrap(row.error(), "failed to query pending operations"));
    if (!*row) return out;
    Result<PendingOp> op = DecodePending((*st)->ColumnText(1));
    if (!op) {
      return Fail(Wrapf(op.error(), "failed to read pending operation {}",
                        text::Quote((*st)->ColumnText(0))));
    }
    out.push_back(std::move(*op));
  }
}

}  // namespace vellmoor::status
