#include "tests/support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/proc/proc.h"
#include "tests/support/certificates.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace vellmoor::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where Dovecot's programs are when PATH does not lead to them (an ordinary
// user's PATH often lacks the sbin directories): Debian's package, then the
// BSDs' packages and ports.
constexpr const char* kProgramDirs[] = {"/usr/sbin", "/usr/bin", "/usr/local/sbin",
                                        "/usr/local/bin"};
// Every instance lives in a directory with this prefix; a later run removes the
// ones whose owner died without cleaning up (a crash, SIGKILL).
constexpr char kTempDir[] = "/tmp";
constexpr char kDirPrefix[] = "vellmoor-dovecot-";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::milliseconds(200);
// Free ports are found by binding port 0 and closing the socket again, so
// another process may take one before Dovecot binds it; start again then.
constexpr int kStartAttempts = 5;
constexpr std::size_t kLogTailLines = 40;

[[noreturn]] void Die(const std::string& message) {
  fmt::print(stderr, "vellmoor test fixture: {}\n", message);
  std::fflush(stderr);
  std::abort();
}

std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (std::size_t n = 0; pos > 0; --pos) {
    if (text[pos - 1] == '\n' && ++n == lines) break;
  }
  return text.substr(pos);
}

// ---- Who Dovecot runs as -----------------------------------------------------

// Dovecot refuses mail processes with uid 0, and its login processes need a
// user to drop to. The simplest set-up that works both as root and as an
// ordinary user: every Dovecot process runs as one unprivileged user, the
// current one, or "nobody" when the tests run as root.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user, group;
  bool drop_root = false;  // the child changes to uid/gid before exec
};

Error FindIdentity(Identity* out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwp = nullptr;
  out->drop_root = ::geteuid() == 0;
  int rc = out->drop_root ? ::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &pwp)
                          : ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &pwp);
  if (pwp == nullptr) {
    return Errorf("no passwd entry for {} (needed as Dovecot's user): {}",
                  out->drop_root ? std::string("\"nobody\"") : fmt::format("uid {}", ::geteuid()),
                  rc ? Errno(rc).Message() : std::string("not found"));
  }
  out->uid = pw.pw_uid;
  out->gid = out->drop_root ? pw.pw_gid : ::getegid();
  out->user = pw.pw_name;
  group gr{};
  group* grp = nullptr;
  rc = ::getgrgid_r(out->gid, &gr, buf.data(), buf.size(), &grp);
  if (grp == nullptr) return Errorf("no group entry for gid {} (needed by Dovecot)", out->gid);
  out->group = gr.gr_name;
  if (out->uid == 0) return NewError("Dovecot cannot run its mail processes as uid 0");
  return {};
}

// ---- Ports and probes -----------------------------------------------------------

// Two distinct ports that are free on 127.0.0.1 right now.
Error PickPorts(std::uint16_t* plain, std::uint16_t* tls) {
  // Both held open until both are found, so that they differ.
  UniqueFd fds[2];
  std::uint16_t ports[2] = {0, 0};
  Error err;
  for (int i = 0; i < 2 && !err; ++i) {
    fds[i].Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (!fds[i].valid() ||
        ::bind(fds[i].get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fds[i].get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      err = Wrap(Errno(errno), "finding a free port");
    } else {
      ports[i] = ntohs(addr.sin_port);
    }
  }
  *plain = ports[0];
  *tls = ports[1];
  return err;
}

Result<UniqueFd> ConnectLoopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Errno(errno));
  // Bounded reads and writes for the probes below.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Errno(errno));
  }
  return fd;
}

bool IsGreeting(const std::string& line) { return line.rfind("* OK", 0) == 0; }

// Reads the plain listener's greeting line.
Error ProbePlain(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrap(Errno(errno), "reading the greeting");
    if (n == 0) return NewError("connection closed before the greeting");
    if (c == '\n') break;
    line += c;
  }
  if (!IsGreeting(line)) return Errorf("unexpected greeting {:?}", line);
  return {};
}

// A TLS handshake that verifies the certificate against `ca_file` for
// "localhost", then the greeting.
Error ProbeTls(int fd, const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return NewError(OpenSslError());
  Error err;
  SSL* ssl = nullptr;
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    err = Errorf("loading {}: {}", ca_file, OpenSslError());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
        SSL_set_tlsext_host_name(ssl, "localhost") != 1 || SSL_set1_host(ssl, "localhost") != 1) {
      err = NewError(OpenSslError());
    } else if (SSL_connect(ssl) != 1) {
      long verify = SSL_get_verify_result(ssl);
      err = Errorf("TLS handshake: {} (verification: {})", OpenSslError(),
                   X509_verify_cert_error_string(verify));
    } else {
      std::string line;
      char c;
      while (line.size() < 4096) {
        if (SSL_read(ssl, &c, 1) != 1) {
          err = Errorf("reading the TLS greeting: {}", OpenSslError());
          break;
        }
        if (c == '\n') break;
        line += c;
      }
      if (!err && !IsGreeting(line)) err = Errorf("unexpected TLS greeting {:?}", line);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return err;
}

// ---- Stale directories ------------------------------------------------------------

pid_t ReadPid(const fs::path& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the directories of instances whose test process and Dovecot are both
// gone. A directory without an owner file is still being set up: left alone.
void RemoveStaleDirectories() {
  std::error_code ec;
  for (fs::directory_iterator it(kTempDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (entry.path().filename().string().rfind(kDirPrefix, 0) != 0) continue;
    pid_t owner = ReadPid(entry.path() / "owner.pid");
    if (owner == 0 || !ProcessGone(owner)) continue;
    if (!ProcessGone(ReadPid(entry.path() / "run" / "master.pid"))) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

// ---- The instance ----------------------------------------------------------------

std::string Dovecot::FindProgram(const std::string& name) {
  if (Result<std::string> found = proc::LookPath(name)) return *found;
  for (const char* dir : kProgramDirs) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct Dovecot::Impl {
  std::string base;  // the temporary directory
  std::string binary;  // the dovecot program
  Identity id;
  std::uint16_t plain_port = 0;
  std::uint16_t tls_port = 0;

  // The child: forked by `keeper`, which then waits for it to end. A thread of
  // its own because the parent-death signal is tied to the thread that forked,
  // and the first caller of Shared() may be a short-lived one.
  std::thread keeper;
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = 0;        // > 0 once forked
  bool exited = false;  // the child ended (not reaped until keeper's end)
  int spawn_errno = 0;
  int status = 0;

  std::mutex users_mu;
  int users = 0;

  std::string Path(std::string_view name) const { return base + "/" + std::string(name); }

  // Gives a file or directory that Dovecot must read or write to its user.
  Error Own(const std::string& path) const {
    if (id.drop_root && ::chown(path.c_str(), id.uid, id.gid) != 0) {
      return PathError("chown", path, errno);
    }
    return {};
  }

  Error MakeDir(const std::string& path, mode_t mode) const {
    if (::mkdir(path.c_str(), mode) != 0) return PathError("mkdir", path, errno);
    return Own(path);
  }

  Error Prepare();
  Error WriteConfig() const;
  Error Spawn();
  Error WaitReady(Clock::time_point deadline);
  std::string Diagnostics() const;
  std::string ExitText();
  // Stops the server; `orderly` waits for it to finish its work (up to
  // kStopTimeout) instead of killing what is left after a short grace.
  void Stop(bool orderly = false);
  // Whether VELLMOOR_KEEP_DOVECOT asks to keep the directory for diagnosis.
  static bool KeepBase();
  void RemoveBase();
};

Error Dovecot::Impl::Prepare() {
  binary = FindProgram("dovecot");
  if (binary.empty()) {
    return NewError(
        "dovecot is not installed: not on PATH nor in /usr/sbin, /usr/bin, /usr/local/sbin or "
        "/usr/local/bin (Debian package dovecot-imapd)");
  }
  if (Error err = FindIdentity(&id)) return err;
  std::string templ = fmt::format("{}/{}XXXXXX", kTempDir, kDirPrefix);
  if (::mkdtemp(templ.data()) == nullptr) return PathError("mkdtemp", templ, errno);
  base = templ;
  if (Error err = TryWriteFile(Path("owner.pid"), fmt::format("{}\n", ::getpid()), 0644)) {
    return err;
  }
  // Dovecot's user must reach the homes and sockets below.
  if (::chmod(base.c_str(), 0755) != 0) return PathError("chmod", base, errno);
  if (Error err = Own(base)) return err;
  for (const char* dir : {"state", "home", "users"}) {
    if (Error err = MakeDir(Path(dir), 0755)) return err;
  }
  TestCertificates certs;
  if (Error err = MakeTestCertificates(&certs)) return Wrap(err, "making certificates");
  if (Error err = TryWriteFile(Path("ca.pem"), certs.ca_pem, 0644)) return err;
  if (Error err = TryWriteFile(Path("server.pem"), certs.server_pem, 0644)) return err;
  if (Error err = TryWriteFile(Path("server.key"), certs.server_key_pem, 0600)) return err;
  return Own(Path("server.key"));
}

Error Dovecot::Impl::WriteConfig() const {
  // One passwd-file per user (the %u in the path): Dovecot re-reads a
  // passwd-file at most once per second, so a user appended to a shared file
  // right after another login would be refused for up to a second. A file that
  // did not exist at the previous look-up is always read afresh.
  //
  // The anvil-auth-penalty listener with mode 0 is not created, which turns
  // off the growing delay (up to 15 s) that Dovecot puts on a client address
  // after a failed login: tests of wrong passwords must not slow the rest.
  std::string conf = fmt::format(
      R"(# Written by the vellmoor test fixture; nothing is read from /etc/dovecot.
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
info_log_path = {base}/dovecot.log
listen = 127.0.0.1
protocols = imap

default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
first_valid_uid = {uid}
last_valid_uid = {uid}
first_valid_gid = {gid}
last_valid_gid = {gid}

ssl = yes
ssl_cert = <{base}/server.pem
ssl_key = <{base}/server.key
disable_plaintext_auth = no
auth_mechanisms = plain
auth_verbose = yes
auth_failure_delay = 0

mail_location = maildir:~/Maildir:LAYOUT=fs
mailbox_list_index = yes
mail_fsync = never
mail_max_userip_connections = 1000
default_process_limit = 500
default_client_limit = 2000

passdb {{
  driver = passwd-file
  args = {base}/users/%u
}}
userdb {{
  driver = passwd-file
  args = {base}/users/%u
}}
namespace inbox {{
  inbox = yes
  separator = /
}}

service imap-login {{
  chroot =
  inet_listener imap {{
    port = {plain}
  }}
  inet_listener imaps {{
    port = {tls}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
)",
      fmt::arg("base", base), fmt::arg("user", id.user), fmt::arg("group", id.group),
      fmt::arg("uid", id.uid), fmt::arg("gid", id.gid), fmt::arg("plain", plain_port),
      fmt::arg("tls", tls_port));
  return TryWriteFile(Path("dovecot.conf"), conf, 0644);
}

namespace {

struct ChildArgs {
  const char* const* argv;
  int out_fd;
  int null_fd;
  bool drop_root;
  uid_t uid;
  gid_t gid;
  pid_t parent;
  int max_fd;
};

void ChildFail(const char* what) {
  const char* prefix = "vellmoor test fixture: starting Dovecot: ";
  [[maybe_unused]] ssize_t n = ::write(2, prefix, std::strlen(prefix));
  n = ::write(2, what, std::strlen(what));
  n = ::write(2, "\n", 1);
  ::_exit(127);
}

// Runs in the forked child of a multi-threaded process: async-signal-safe calls
// only.
[[noreturn]] void ExecDovecot(const ChildArgs& a) {
  // The test process may block or ignore signals (a daemon under test waits for
  // SIGTERM with sigwait, say); Dovecot must see them.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  ::dup2(a.null_fd, 0);
  ::dup2(a.out_fd, 1);
  ::dup2(a.out_fd, 2);
  if (a.drop_root) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) {
      ChildFail("cannot change to Dovecot's user");
    }
  }
  // Set after the change of user, which clears it. Dovecot's master passes the
  // SIGTERM on to its processes and exits; the check covers a parent that died
  // before this line. Where neither call exists, a Dovecot outlives a test
  // process that was killed.
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ChildFail("prctl(PR_SET_PDEATHSIG) failed");
#elif defined(__FreeBSD__)
  int sig = SIGTERM;
  if (::procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &sig) != 0) {
    ChildFail("procctl(PROC_PDEATHSIG_CTL) failed");
  }
#endif
  if (::getppid() != a.parent) ::_exit(1);
  // A process group of its own, so that Stop() can end all of Dovecot at once.
  ::setpgid(0, 0);
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < a.max_fd; ++fd) ::close(fd);
  }
  ::execv(a.argv[0], const_cast<char* const*>(a.argv));
  ChildFail("exec dovecot failed");
  ::_exit(127);
}

}  // namespace

Error Dovecot::Impl::Spawn() {
  std::string conf = Path("dovecot.conf");
  std::string out_path = Path("dovecot.stderr");
  // A fresh log for every attempt, so that the diagnostics show this one.
  if (::unlink(Path("dovecot.log").c_str()) != 0 && errno != ENOENT) {
    return PathError("unlink", Path("dovecot.log"), errno);
  }
  // Everything the child needs is prepared here: after fork() only
  // async-signal-safe calls are allowed.
  const UniqueFd out_fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out_fd.valid()) return PathError("open", out_path, errno);
  const UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd.valid()) return PathError("open", "/dev/null", errno);
  const char* argv[] = {binary.c_str(), "-F", "-c", conf.c_str(), nullptr};
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  ChildArgs args{argv,   out_fd.get(), null_fd.get(), id.drop_root,
                 id.uid, id.gid,       ::getpid(),    static_cast<int>(max_fd > 0 ? max_fd : 1024)};
  {
    std::lock_guard lock(mu);
    pid = 0;
    exited = false;
    spawn_errno = 0;
  }
  keeper = std::thread([this, args] {
    pid_t child = ::fork();
    if (child == 0) ExecDovecot(args);
    {
      std::lock_guard lock(mu);
      if (child < 0) {
        spawn_errno = errno;
        exited = true;
      } else {
        pid = child;
      }
    }
    cv.notify_all();
    if (child < 0) return;
    // Wait without reaping, so that Stop() never signals a reused pid.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    {
      std::lock_guard lock(mu);
      exited = true;
      status = rc == 0 ? info.si_status : -1;
      if (rc == 0 && info.si_code != CLD_EXITED) status = 128 + info.si_status;
    }
    cv.notify_all();
    int ignored;
    ::waitpid(child, &ignored, 0);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return pid > 0 || exited; });
  lock.unlock();
  if (spawn_errno != 0) return Wrap(Errno(spawn_errno), "fork");
  return {};
}

std::string Dovecot::Impl::ExitText() {
  std::lock_guard lock(mu);
  if (!exited) return {};
  if (status > 128) return fmt::format("Dovecot was killed by signal {}", status - 128);
  return fmt::format("Dovecot exited with status {}", status);
}

Error Dovecot::Impl::WaitReady(Clock::time_point deadline) {
  // Wait for the plain listener's greeting, then a verified TLS handshake and
  // greeting on the other: then both listeners and the login processes work.
  for (int stage = 0; stage < 2;) {
    std::string exit_text = ExitText();
    if (!exit_text.empty()) return NewError(exit_text);
    if (Clock::now() > deadline) {
      return Errorf("no {} greeting within {} s", stage == 0 ? "plain" : "TLS",
                    std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout).count());
    }
    Result<UniqueFd> fd = ConnectLoopback(stage == 0 ? plain_port : tls_port);
    if (!fd) {
      if (!IsErrno(fd.error(), ECONNREFUSED)) return Wrap(fd.error(), "connecting to Dovecot");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (Error err = stage == 0 ? ProbePlain(fd->get()) : ProbeTls(fd->get(), Path("ca.pem"))) {
      return err;
    }
    ++stage;
  }
  return {};
}

std::string Dovecot::Impl::Diagnostics() const {
  std::string out;
  for (const char* name : {"dovecot.stderr", "dovecot.log"}) {
    std::string text = ReadFile(Path(name));
    if (text.empty()) continue;
    out += fmt::format("\n--- last lines of {} ---\n{}", Path(name), Tail(text, kLogTailLines));
  }
  return out;
}

void Dovecot::Impl::Stop(bool orderly) {
  if (!keeper.joinable()) return;
  // Dovecot stops in about a second, most of it its log process waiting for
  // the master. The directory is removed right after, so only a kept one (for
  // reading its log) gets the whole orderly stop; otherwise whatever is still
  // running after a short grace is killed. Dovecot's processes form one
  // process group, whose id is the master's pid, valid until it is reaped.
  bool keep = orderly || KeepBase();
  std::unique_lock lock(mu);
  if (pid > 0 && !exited) ::kill(pid, SIGTERM);
  if (!cv.wait_for(lock, keep ? kStopTimeout : kStopGrace, [&] { return exited; })) {
    if (keep) {
      fmt::print(stderr, "vellmoor test fixture: Dovecot (pid {}) ignored SIGTERM; killing it\n",
                 pid);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it had no group of its own yet
    cv.wait(lock, [&] { return exited; });
  }
  lock.unlock();
  keeper.join();
  // The mail processes outlive the master by up to 10 s, holding their
  // clients' connections without a word; a stopped server has none. The
  // group's id stays taken while any of them is left.
  ::kill(-pid, SIGKILL);
}

bool Dovecot::Impl::KeepBase() {
  const char* keep = std::getenv("VELLMOOR_KEEP_DOVECOT");
  return keep != nullptr && *keep != '\0';
}

void Dovecot::Impl::RemoveBase() {
  if (base.empty()) return;
  if (KeepBase()) {
    fmt::print(stderr, "vellmoor test fixture: Dovecot's directory kept: {}\n", base);
    return;
  }
  // Dovecot's processes may still be finishing after the master ended, so a
  // file can appear while the tree is being removed: try again briefly.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(base, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fmt::print(stderr, "vellmoor test fixture: could not remove {}\n", base);
}

Dovecot::Dovecot() : impl_(new Impl) {
  RemoveStaleDirectories();
  Error err = impl_->Prepare();
  for (int attempt = 1; !err; ++attempt) {
    err = PickPorts(&impl_->plain_port, &impl_->tls_port);
    if (!err) err = impl_->WriteConfig();
    if (!err) err = impl_->Spawn();
    if (!err) err = impl_->WaitReady(Clock::now() + kStartTimeout);
    if (!err) break;
    std::string diagnostics = impl_->Diagnostics();
    impl_->Stop();
    if (attempt < kStartAttempts &&
        diagnostics.find("Address already in use") != std::string::npos) {
      err = Error();  // a port was taken in the meantime: new ports
      continue;
    }
    err = WithCause(fmt::format("{}{}", err.Message(), diagnostics), err);
  }
  if (err) {
    std::string base = impl_->base;
    impl_->RemoveBase();
    Die(base.empty() || Impl::KeepBase()
            ? fmt::format("Dovecot did not start: {}", err)
            : fmt::format("Dovecot did not start (its directory {} is removed; set "
                          "VELLMOOR_KEEP_DOVECOT=1 to keep it): {}",
                          base, err));
  }
}

Dovecot::~Dovecot() {
  impl_->Stop();
  impl_->RemoveBase();
  delete impl_;
}

Dovecot& Dovecot::Shared() {
  static Dovecot instance;
  return instance;
}

void Dovecot::Stop() { impl_->Stop(/*orderly=*/true); }

void Dovecot::Start() {
  Error err = impl_->Spawn();
  if (!err) err = impl_->WaitReady(Clock::now() + kStartTimeout);
  if (err) Die(fmt::format("Dovecot did not start again: {}{}", err, impl_->Diagnostics()));
}

std::string Dovecot::PlainAddress() const { return fmt::format("127.0.0.1:{}", impl_->plain_port); }
std::string Dovecot::TlsAddress() const { return fmt::format("localhost:{}", impl_->tls_port); }
std::uint16_t Dovecot::PlainPort() const { return impl_->plain_port; }
std::uint16_t Dovecot::TlsPort() const { return impl_->tls_port; }
std::string Dovecot::CAFile() const { return impl_->Path("ca.pem"); }
std::string Dovecot::BaseDir() const { return impl_->base; }

Error Dovecot::Commands(const std::string& user, const std::vector<std::string>& commands) const {
  const UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (fd < 0) return Errno(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(impl_->plain_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Errno(errno);
  std::string buffer;
  // Reads until a line starting with `prefix`; returns that line.
  auto until = [&](const std::string& prefix) {
    while (true) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find("\r\n", start)) != std::string::npos; start = nl + 2) {
        if (buffer.compare(start, prefix.size(), prefix) == 0) {
          std::string line = buffer.substr(start, nl - start);
          buffer.erase(0, nl + 2);
          return line;
        }
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::string("(connection ended)");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  until("* OK");
  std::vector<std::string> all = {"LOGIN " + user + " " + Password()};
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back("LOGOUT");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string tag = fmt::format("r{}", i);
    const std::string line = tag + " " + all[i] + "\r\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Errno(errno);
    }
    const std::string reply = until(tag + " ");
    if (!reply.starts_with(tag + " OK")) {
      return NewError(fmt::format("{}: {}", all[i], reply));
    }
  }
  return Error();
}

Error Dovecot::Deliver(const std::string& user, int count,
                       const std::function<std::string(int)>& message) const {
  const std::string cur = impl_->Path("home/" + user + "/Maildir/cur");
  const long now = static_cast<long>(::time(nullptr));
  for (int i = 0; i < count; ++i) {
    const std::string data = message(i);
    // S= is the file's size, W= the size with every line ending CRLF: the
    // server need not read the file to know either.
    std::size_t bare = 0;
    for (std::size_t p = data.find('\n'); p != std::string::npos; p = data.find('\n', p + 1)) {
      bare += p == 0 || data[p - 1] != '\r';
    }
    const std::string path = fmt::format("{}/{}.M{}P{}.vellmoor-test,S={},W={}:2,", cur, now, i,
                                         ::getpid(), data.size(), data.size() + bare);
    if (Error err = TryWriteFile(path, data, 0600)) return err;
    if (Error err = impl_->Own(path)) return err;
  }
  return Commands(user, {"STATUS INBOX (MESSAGES)"});
}

std::vector<int> Dovecot::ImapProcessesOf(const std::string& user) const {
  namespace fs = std::filesystem;
  const fs::path home = fs::path(impl_->base) / "home" / user;
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    std::error_code ignored;
    if (comm == "imap" && fs::read_symlink(it->path() / "cwd", ignored) == home) {
      out.push_back(std::stoi(pid));
    }
  }
  return out;
}

bool Dovecot::RotateInboxLog(const std::string& user, const std::function<void()>& change) const {
  // With the Maildir layout, INBOX's index files are in the Maildir itself.
  const std::string log = impl_->Path("home/" + user + "/Maildir/dovecot.index.log");
  auto inode = [&log] {
    struct stat st {};
    return ::stat(log.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t before = inode();
  if (before == 0) return false;  // INBOX was never opened: no log to start afresh
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    change();
    if (inode() != before) return true;
    // The log must age as well as grow: no need to change INBOX faster.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Dovecot::TrustCA() const { ::setenv("SSL_CERT_FILE", CAFile().c_str(), 1); }

std::string Dovecot::NewUser(const std::vector<std::string>& settings) {
  std::lock_guard lock(impl_->users_mu);
  std::string name = fmt::format("user{}", ++impl_->users);
  std::string home = impl_->Path("home/" + name);
  Error err = impl_->MakeDir(home, 0700);
  // The INBOX made beforehand: the first logins of a user, when several come
  // at once (a daemon's listener and workers, a test's own client), race to
  // create it, and the loser fails its command or loses its connection.
  for (const char* dir : {"/Maildir", "/Maildir/cur", "/Maildir/new", "/Maildir/tmp"}) {
    if (!err) err = impl_->MakeDir(home + dir, 0700);
  }
  if (!err) {
    // Written under another name and renamed, so that Dovecot never reads a
    // half-written file.
    std::string file = impl_->Path("users/" + name);
    std::string tmp = impl_->Path("users/." + name + ".tmp");
    // The last field holds extra fields of the user database, which may set
    // any mail setting for this user. The fields before it end at a ':', and
    // this one at the end of the line, so that a value may hold ':'
    // ("mail_location=maildir:~/Maildir:INDEX=MEMORY"); fields are separated
    // by spaces.
    std::string extra;
    for (const std::string& s : settings) {
      if (s.find_first_of(" \t\n") != std::string::npos || s.find('=') == std::string::npos) {
        Die(fmt::format("adding Dovecot user {}: not a setting: {:?}", name, s));
      }
      extra += (extra.empty() ? "userdb_" : " userdb_") + s;
    }
    err = TryWriteFile(tmp,
                       fmt::format("{}:{{PLAIN}}{}:{}:{}::{}::{}\n", name, Password(),
                                   impl_->id.uid, impl_->id.gid, home, extra),
                       0644);
    if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = PathError("rename", tmp, errno);
  }
  if (err) Die(fmt::format("adding Dovecot user {}: {}", name, err));
  return name;
}

}  // namespace vellmoor::testing
