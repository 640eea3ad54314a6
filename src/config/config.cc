#include "src/config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/base/fd.h"
#include "lib/base/path.h"
#include "lib/base/text.h"
#include "lib/scfg/scfg.h"
#include "src/config/decode.h"

namespace vellmoor::config {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSpecialName(char c) {
  return std::string_view("*#$@!?-").find(c) != std::string_view::npos || (c >= '0' && c <= '9');
}

// The variable named at the start of `s` (the text after a "$") and how many
// bytes of `s` the reference takes. An empty name with a width > 0 is a bad
// reference that vanishes; with width 0 the "$" stays as text.
std::pair<std::string_view, std::size_t> VariableName(std::string_view s) {
  if (s.front() == '{') {
    const std::size_t close = s.find('}');
    if (close == std::string_view::npos) return {{}, 1};  // "${" without "}"
    if (close == 1) return {{}, 2};                       // "${}"
    return {s.substr(1, close - 1), close + 1};
  }
  if (IsSpecialName(s.front())) return {s.substr(0, 1), 1};
  std::size_t n = 0;
  while (n < s.size() && IsNameChar(s[n])) ++n;
  return {s.substr(0, n), n};
}

std::string Getenv(std::string_view name) {
  // No variable's name holds a NUL or an "=" (getenv would take "A=B" as the
  // variable A whose value begins with "B=").
  if (name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos) return {};
  const char* v = ::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

std::string ExpandVariables(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const auto [name, width] = VariableName(s.substr(i + 1));
    if (!name.empty()) {
      out += Getenv(name);
    } else if (width == 0) {
      out += '$';
    }
    i += width;
  }
  return out;
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty())
    return Fail(Wrap(NewError("$HOME is not defined"), "failed to get home directory"));
  return home;
}

Result<std::string> UserHomeDir(const std::string& user) {
  const auto unknown = [&] { return Errorf("user: unknown user {}", user); };
  if (user.find('\0') != std::string::npos) return Fail(unknown());
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  Error err;
  // Some user databases report a missing user as ENOENT instead of no result.
  if ((rc == 0 || rc == ENOENT) && found == nullptr) {
    err = unknown();
  } else if (rc != 0) {
    err = Errno(rc);
  }
  if (err) return Fail(Wrapf(err, "failed to lookup user {}", text::Quote(user)));
  return std::string(pw.pw_dir != nullptr ? pw.pw_dir : "");
}

// The account checked, with its paths and commands expanded.
Result<Account> ValidateAccount(Account a) {
  if (a.MaxConnections == 0) a.MaxConnections = 3;
  if (a.MaxConnections < 2) {
    return Fail(NewError("max-connections must be at least 2 (1 for NOTIFY + 1 worker)"));
  }
  // Each worker holds threads of its own, more while it synchronises; far
  // past what any server allows one user, the daemon would run out of threads.
  if (a.MaxConnections > kMaxConnectionsLimit) {
    return Fail(Errorf("max-connections must be at most {}", kMaxConnectionsLimit));
  }
  if (a.Server.empty() && a.Username.empty()) {
    return Fail(Errorf("account {}: at least one of server or username is required", a.Name));
  }
  Result<std::string> local = expandPath(a.LocalPath);
  if (!local) return Fail(Wrapf(local.error(), "expanding local-path {}", a.LocalPath));
  if (!local->starts_with('/')) {
    return Fail(Errorf("local-path must be absolute after expansion (got: {})", *local));
  }
  a.LocalPath = std::move(*local);
  Result<std::vector<std::string>> pass = expandCmdArgs(a.PasswordCmd);
  if (!pass) return Fail(Wrap(pass.error(), "expanding password-cmd parameters"));
  a.PasswordCmd = std::move(*pass);
  if (!a.PostSyncCmd.empty()) {
    Result<std::vector<std::string>> post = expandCmdArgs(a.PostSyncCmd);
    if (!post) return Fail(Wrap(post.error(), "expanding post-sync-cmd parameters"));
    a.PostSyncCmd = std::move(*post);
  }
  return a;
}

}  // namespace

Result<std::string> expandPath(std::string_view text) {
  std::string s = ExpandVariables(text);
  if (!s.starts_with('~')) return s;
  if (s == "~") return HomeDir();
  const std::size_t slash = s.find('/');
  Result<std::string> home =
      slash == 1 ? HomeDir()
                 : UserHomeDir(s.substr(1, slash == std::string::npos ? s.npos : slash - 1));
  if (!home) return home;
  if (slash == std::string::npos) return home;
  return path::Join({*home, std::string_view(s).substr(slash + 1)});
}

Result<std::vector<std::string>> expandCmdArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    Result<std::string> e = expandPath(arg);
    if (!e) return Fail(Wrapf(e.error(), "expanding command parameter {}", text::Quote(arg)));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<Config> Load(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Wrap(PathError("open", path, errno), "failed to open config file"));
  Result<scfg::Block> root = scfg::Read(fd.get(), path);
  Result<Config> cfg = root ? Decode(*root) : Fail(root.error());
  if (!cfg) return Fail(Wrap(cfg.error(), "decoding configuration file"));
  for (Account& a : cfg->Accounts) {
    Result<Account> valid = ValidateAccount(std::move(a));
    if (!valid) return Fail(valid.error());
    a = std::move(*valid);
  }
  if (cfg->Accounts.empty()) return Fail(NewError("no accounts configured"));
  return cfg;
}

Result<Regexes> Account::IgnoreRegexes() const {
  Regexes out;
  re2::RE2::Options options;
  // The failure is returned; RE2 must not also print it.
  options.set_log_errors(false);
  for (const config::Ignore& ig : Ignore) {
    auto re = std::make_shared<const re2::RE2>(ig.Value, options);
    if (!re->ok()) return Fail(Errorf("failed to parse ignore regex: {}", re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

}  // namespace vellmoor::config
