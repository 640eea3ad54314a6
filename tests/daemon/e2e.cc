/*
 * Runs the daemon binary in end-to-end tests against a shared Dovecot server. DaemonSetup keeps a
 * temporary directory holding the configuration file, the account maildirs, the state directory
 * and any scripts; the configuration must be written before a process is started with its path.
 * VellmoorProcess spawns the binary in its own process group with stdout on a pipe. A reader
 * thread splits that output into lines with the time each was read. Tests wait for lines, send
 * signals and reap the process, while the reader shares the line buffers with the process object
 * under one mutex. The remaining helpers inspect maildir files and server processes and check each
 * mailbox's round trip.
 */
#include "tests/daemon/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/path.h"
#include "tests/support/process.h"
#include "tests/support/roundtrip.h"

extern char** environ;

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;

// A parameter of the configuration file, quoted.
std::string Q(const std::string& v) {
  // Wraps the value in double quotes and puts a backslash before each quote or backslash, so a"b
  // becomes "a\"b".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Words(const std::vector<std::string>& words) {
  std::string out;
  // Each word is quoted and preceded by a space, so {"sh", "-c"} becomes ` "sh" "-c"`.
  for (const std::string& w : words) out += " " + Q(w);
  return out;
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  // An unset variable gives an empty string instead of null.
  return v != nullptr ? v : "";
}

}  // namespace

DaemonSetup::DaemonSetup() : config_(dir_.Path("config.scfg")) {
  // The state directory exists before any process or status repository uses it.
  fs::create_directories(stateDir());
}

AccountConfig DaemonSetup::NewAccount(const std::string& name) {
  AccountConfig a;
  a.name = name;
  // Every account gets a fresh user on the shared server, and its maildir goes under the temporary
  // directory.
  a.user = Dovecot::Shared().NewUser();
  a.localPath = dir_.Path(name);
  return a;
}

void DaemonSetup::Write(const std::vector<AccountConfig>& accounts) {
  // Rewrites the whole configuration file on each call. An empty server picks the shared server's
  // TLS or plain address to match `tls`. Optional settings are written only when set: a non-empty
  // post-sync command, or a positive connection limit.
  std::string text;
  for (const AccountConfig& a : accounts) {
    fs::create_directories(a.localPath);
    std::string server = a.server;
    if (server.empty()) {
      server = a.tls ? Dovecot::Shared().TlsAddress() : Dovecot::Shared().PlainAddress();
    }
    text += "account " + Q(a.name) + " {\n";
    text += "  server " + Q(server) + "\n";
    text += "  username " + Q(a.user) + "\n";
    text += "  password-cmd echo " + Q(Dovecot::Password()) + "\n";
    text += "  local-path " + Q(a.localPath) + "\n";
    if (!a.tls) text += "  disable-tls\n";
    if (!a.postSyncCmd.empty()) text += "  post-sync-cmd" + Words(a.postSyncCmd) + "\n";
    if (a.maxConnections > 0)
      text += "  max-connections " + std::to_string(a.maxConnections) + "\n";
    for (const std::string& re : a.ignore) text += "  ignore " + Q(re) + "\n";
    text += "}\n";
  }
  WriteFile(config_, text);
}

std::string DaemonSetup::Script(const std::string& name, const std::string& body) const {
  const std::string path = Path(name);
  // The script is written with mode 0700 so it can be run, for example from post-sync-cmd.
  WriteFile(path, body, 0700);
  return path;
}

std::vector<std::string> DaemonSetup::Environment() const {
  // Only these variables are passed, nothing else is inherited. HOME and XDG_STATE_HOME point into
  // the temporary directory, and SSL_CERT_FILE names the shared server's CA file.
  return {"PATH=" + Getenv("PATH"), "HOME=" + dir_.path(),
          "NO_COLOR=", "XDG_STATE_HOME=" + stateDir(),
          "SSL_CERT_FILE=" + Dovecot::Shared().CAFile()};
}

std::unique_ptr<status::Repository> DaemonSetup::Repository(const AccountConfig& account) const {
  auto repo = std::make_unique<status::Repository>(status::New(account.name, stateDir()));
  Error err = repo->Init();
  // A failure to open is recorded against the test, but the repository is still returned.
  if (err) ADD_FAILURE() << "opening the status repository: " << err.Message();
  return repo;
}

// ---- The process ----

struct VellmoorProcess::Shared {
  // mu guards output, lines and times. lines and times are parallel: times[i] is when lines[i] was
  // read.
  mutable std::mutex mu;
  std::string output;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each line was read
  UniqueFd fd;
  std::thread reader;

  // Reads until end of file or an error, retrying on EINTR. Only complete lines are added to
  // lines; a trailing piece without a newline stays only in output. Every line split from one read
  // gets the same time.
  void Read() {
    char buf[65536];
    std::string partial;
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu);
      output.append(buf, static_cast<std::size_t>(n));
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        // "15:04:05 " comes first.
        lines.push_back(line.size() > 9 ? line.substr(9) : line);
        times.push_back(now);
      }
    }
    fd.Reset();
  }
};

VellmoorProcess::VellmoorProcess(const DaemonSetup& setup, std::vector<std::string> args,
                                 std::vector<std::string> extraEnv)
    : shared_(std::make_shared<Shared>()) {
  Result<Pipe> out = MakePipe();
  if (!out) {
    ADD_FAILURE() << "pipe2: " << out.error().Message();
    return;
  }
  // The pointers below point into these strings, which must outlive posix_spawn.
  std::vector<std::string> argv = {::vellmoor::testing::VellmoorBinary(), "-c", setup.configPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = setup.Environment();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> cargv, cenv;
  for (std::string& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (std::string& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout goes to the pipe and stdin reads /dev/null. stderr is left as the test's own.
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that nothing it leaves behind goes
  // unnoticed, and the signals it must see at their defaults.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of 0 makes the child the leader of a new group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write end, so the reader gets end of file once the child and anything
  // holding the pipe are gone.
  out->write.Reset();
  if (rc != 0) {
    ADD_FAILURE() << "starting " << argv[0] << ": " << std::strerror(rc);
    // A pid of -1 makes Wait return empty and makes Signal and the destructor do nothing.
    pid_ = -1;
    return;
  }
  shared_->fd = std::move(out->read);
  // The thread holds its own reference to Shared, so the buffers stay alive while it reads.
  shared_->reader = std::thread([s = shared_] { s->Read(); });
}

VellmoorProcess::~VellmoorProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  // The reader ends at end of file, after the child has exited.
  if (shared_->reader.joinable()) shared_->reader.join();
}

void VellmoorProcess::Signal(int sig) const {
  // Nothing is sent once the child has been reaped, because its pid may then belong to another
  // process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls every 10 ms until the deadline and returns empty on timeout. Death by a signal maps to 128
// plus the signal number; SIGTERM (15) gives 143. After reaping, later calls return the saved
// status.
std::optional<int> VellmoorProcess::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Its output ends with it (nothing else holds the pipe).
    if (shared_->reader.joinable()) shared_->reader.join();
  }
  return status_;
}

bool VellmoorProcess::Exited() const {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so Wait can still collect its status.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool VellmoorProcess::WaitUntil(const std::function<bool()>& cond,
                                std::chrono::milliseconds deadline) const {
  // The poll also stops when the process exits. In that case ended is set, and the result is false
  // even if the deadline was not reached.
  bool ended = false;
  const bool held = Eventually(
      [&] {
        if (cond()) return true;
        ended = Exited();
        return ended;
      },
      deadline);
  return held && !ended;
}

std::vector<std::string> VellmoorProcess::Lines() const {
  std::lock_guard lock(shared_->mu);
  // Returns a copy taken under the lock.
  return shared_->lines;
}

std::size_t VellmoorProcess::LineCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines.size();
}

std::vector<std::string> VellmoorProcess::LinesFrom(std::size_t first) const {
  std::lock_guard lock(shared_->mu);
  // With an index taken earlier from LineCount, this gives only the lines read since then. An
  // index past the end gives none.
  if (first >= shared_->lines.size()) return {};
  return {shared_->lines.begin() + static_cast<std::ptrdiff_t>(first), shared_->lines.end()};
}

std::vector<std::chrono::steady_clock::time_point> VellmoorProcess::LineTimes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->times;
}

int VellmoorProcess::Count(const std::string& text) const {
  std::lock_guard lock(shared_->mu);
  int n = 0;
  // Counts lines that contain the text. A line containing it twice still counts once.
  for (const std::string& l : shared_->lines) n += l.find(text) != std::string::npos;
  return n;
}

bool VellmoorProcess::WaitLine(const std::string& text, int count,
                               std::chrono::milliseconds deadline) const {
  // The count includes every line since the process started, not only lines read after this call.
  return WaitUntil([&] { return Count(text) >= count; }, deadline);
}

std::optional<std::chrono::steady_clock::time_point> VellmoorProcess::FirstLineTime(
    const std::function<bool(const std::string&)>& match) const {
  std::lock_guard lock(shared_->mu);
  for (std::size_t i = 0; i < shared_->lines.size(); ++i) {
    // The time of the read that delivered the first matching line.
    if (match(shared_->lines[i])) return shared_->times[i];
  }
  return std::nullopt;
}

std::string VellmoorProcess::Output() const {
  std::lock_guard lock(shared_->mu);
  // The raw output, including clock prefixes and any unfinished last line.
  return shared_->output;
}

// ---- Looking around ----

int ImapProcessesOf(const std::string& user) {
  return static_cast<int>(Dovecot::Shared().ImapProcessesOf(user).size());
}

std::map<UID, std::string> LocalFlags(const std::string& root, const std::string& mailbox) {
  std::map<UID, std::string> out;
  for (const std::string& name : LocalFiles(root, mailbox)) {
    // The UID is the digits after ",U=", and the flags are whatever follows ":2,". For example,
    // "1.x,U=17:2,FS" gives 17 → "FS". Files without ",U=" are skipped, and a file without ":2,"
    // gets no flags.
    const std::size_t u = name.find(",U=");
    if (u == std::string::npos) continue;
    const UID uid = static_cast<UID>(std::strtoul(name.c_str() + u + 3, nullptr, 10));
    const std::size_t info = name.find(":2,");
    out[uid] = info == std::string::npos ? "" : name.substr(info + 3);
  }
  return out;
}

int TmpFiles(const std::string& root, const std::string& mailbox) {
  int n = 0;
  std::error_code ec;
  // Counts the entries in the mailbox's tmp directory. If the directory is missing or cannot be
  // read, the count is 0 or whatever was counted before the error.
  for (fs::directory_iterator it(path::Join({root, mailbox, "tmp"}), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

::testing::AssertionResult RoundTrips(const DaemonSetup& setup, const AccountConfig& a,
                                      const std::vector<std::string>& mailboxes) {
  // Each mailbox is checked through a separate client logged in as the account's user, against the
  // local maildir and the status repository.
  auto repo = setup.Repository(a);
  OtherClient checker(a.user);
  ::testing::AssertionResult all = ::testing::AssertionSuccess();
  for (const std::string& m : mailboxes) {
    ::testing::AssertionResult one =
        ::vellmoor::testing::CheckRoundTrip(checker.client(), a.localPath, m, *repo);
    // Messages from failing mailboxes are joined in order, so one failure does not hide the
    // others.
    if (!one) all = ::testing::AssertionFailure() << (all ? "" : all.message()) << one.message();
  }
  return all;
}

}  // namespace vellmoor::daemon::testing
