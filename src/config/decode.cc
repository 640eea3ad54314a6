// Decoding the scfg tree of a configuration file into the records.
#include "src/config/decode.h"

#include <charconv>
#include <set>
#include <string_view>

#include "lib/base/text.h"

namespace vellmoor::config {
namespace {

// Every directive failure is formatted here as "line N, directive <quoted name>: <problem>", so
// each message points at the offending line.
Error DirectiveError(const scfg::Directive& d, std::string_view problem) {
  return Errorf("line {}, directive {}: {}", d.line, text::Quote(d.name), problem);
}

// Callers pass only 0 or 1. For example, with n = 1 and two parameters given, the result is
// "directive requires exactly one parameter".
Error RequireParams(const scfg::Directive& d, std::size_t n) {
  if (d.params.size() == n) return Error();
  return DirectiveError(d, n == 0 ? "directive requires zero parameters"
                                  : "directive requires exactly one parameter");
}

Error RequireNoChildren(const scfg::Directive& d) {
  if (d.children.empty()) return Error();
  return DirectiveError(d, "directive requires zero children");
}

// A block of a key that accepts no directive in it: each one is unknown.
Error RejectChildren(const scfg::Directive& d) {
  // The error names the first child, giving that child's own line and name rather than the
  // parent's.
  if (d.children.empty()) return Error();
  return DirectiveError(d.children.front(), "unknown directive");
}

// A decimal integer with an optional sign within the signed 64-bit range.
Result<std::int64_t> ParseInt(std::string_view s) {
  std::size_t digits = 0;
  // A leading sign is skipped by the digit check. An empty string or a lone "+" or "-" leaves
  // digits equal to the size, so ok starts false.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) digits = 1;
  bool ok = digits < s.size();
  // Only ASCII digits pass. Because of this, from_chars below always consumes the whole number and
  // its end pointer need not be checked.
  for (std::size_t i = digits; ok && i < s.size(); ++i) ok = s[i] >= '0' && s[i] <= '9';
  if (!ok) return Fail(Errorf("parsing {}: invalid syntax", text::Quote(s)));
  // from_chars takes a leading "-" but no "+".
  const std::string_view number = s.front() == '+' ? s.substr(1) : s;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Examples: "+12" becomes 12. "-9223372036854775808" fits, but "9223372036854775808" fails with
  // "value out of range".
  if (ec != std::errc()) return Fail(Errorf("parsing {}: value out of range", text::Quote(s)));
  return value;
}

enum class Key {
  kServer,
  kUsername,
  kPasswordCmd,
  kLocalPath,
  kPostSyncCmd,
  kMaxConnections,
  kIgnore,
  kDisableTLS,
};

struct KeyInfo {
  std::string_view name;
  Key key;
  bool repeatable;
};

// Only "ignore" may appear more than once in an account block; DecodeAccount rejects a second use
// of any other key.
constexpr KeyInfo kAccountKeys[] = {
    {"server", Key::kServer, false},
    {"username", Key::kUsername, false},
    {"password-cmd", Key::kPasswordCmd, false},
    {"local-path", Key::kLocalPath, false},
    {"post-sync-cmd", Key::kPostSyncCmd, false},
    {"max-connections", Key::kMaxConnections, false},
    {"ignore", Key::kIgnore, true},
    {"disable-tls", Key::kDisableTLS, false},
};

// Sets the field of `key` in the account being decoded.
Error DecodeKey(const scfg::Directive& d, Key key, Account& a) {
  switch (key) {
    case Key::kServer:
    case Key::kUsername:
    case Key::kLocalPath: {
      if (Error err = RequireParams(d, 1)) return err;
      if (Error err = RequireNoChildren(d)) return err;
      std::string& field = key == Key::kServer     ? a.Server
                           : key == Key::kUsername ? a.Username
                                                   : a.LocalPath;
      field = d.params[0];
      return Error();
    }
    // These keys take the whole parameter list as the command's argv, with any count including
    // zero.
    case Key::kPasswordCmd:
    case Key::kPostSyncCmd:
      if (Error err = RequireNoChildren(d)) return err;
      (key == Key::kPasswordCmd ? a.PasswordCmd : a.PostSyncCmd) = d.params;
      return Error();
    case Key::kMaxConnections: {
      if (Error err = RequireParams(d, 1)) return err;
      if (Error err = RequireNoChildren(d)) return err;
      // A bad value such as "5x" yields "line N, directive "max-connections", parameter 1: invalid
      // int parameter: parsing "5x": invalid syntax".
      Result<std::int64_t> n = ParseInt(d.params[0]);
      if (!n) {
        return Errorf("line {}, directive {}, parameter 1: invalid int parameter: {}", d.line,
                      text::Quote(d.name), n.error());
      }
      // The value is stored as parsed, with no range check, so zero or a negative number is kept.
      a.MaxConnections = *n;
      return Error();
    }
    case Key::kIgnore:
      if (Error err = RequireParams(d, 1)) return err;
      if (Error err = RejectChildren(d)) return err;
      // Each ignore directive appends one entry, keeping file order.
      a.Ignore.push_back({d.params[0]});
      return Error();
    case Key::kDisableTLS:
      if (Error err = RequireParams(d, 0)) return err;
      if (Error err = RejectChildren(d)) return err;
      a.DisableTLS = true;
      return Error();
  }
  return Error();
}

Result<Account> DecodeAccount(const scfg::Directive& d) {
  if (Error err = RequireParams(d, 1)) return Fail(err);
  Account a;
  a.Name = d.params[0];
  // Holds the keys already set, so a repeat fails at the line of its second occurrence.
  std::set<Key> seen;
  for (const scfg::Directive& child : d.children) {
    const KeyInfo* info = nullptr;
    for (const KeyInfo& k : kAccountKeys) {
      if (k.name == child.name) info = &k;
    }
    if (info == nullptr) return Fail(DirectiveError(child, "unknown directive"));
    if (!info->repeatable && !seen.insert(info->key).second) {
      return Fail(DirectiveError(child, "directive must not be specified more than once"));
    }
    // Decoding stops at the first failing child, and the partly filled account is dropped.
    if (Error err = DecodeKey(child, info->key, a)) return Fail(err);
  }
  return a;
}

}  // namespace

Result<Config> Decode(const scfg::Block& root) {
  Config cfg;
  for (const scfg::Directive& d : root) {
    // Only "account" is allowed at the top level. The first failure of any kind ends decoding with
    // no partial Config.
    if (d.name != "account") return Fail(DirectiveError(d, "unknown directive"));
    Result<Account> a = DecodeAccount(d);
    if (!a) return Fail(a.error());
    cfg.Accounts.push_back(std::move(*a));
  }
  return cfg;
}

}  // namespace vellmoor::config
