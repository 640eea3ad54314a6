#include "lib/proc/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/base/fd.h"
#include "lib/base/path.h"
#include "lib/base/text.h"

extern char** environ;

namespace vellmoor::proc {
namespace {

// What is read from the pipes after the child has ended, at most, per stream:
// a process it started in the background may keep writing into them.
constexpr std::size_t kLastWords = 1 << 20;

// Both ends of a new pipe into `r` and `w`.
Error OpenPipe(UniqueFd& r, UniqueFd& w) {
  Result<Pipe> pipe = MakePipe();
  if (!pipe) return Wrap(pipe.error(), "pipe");
  r = std::move(pipe->read);
  w = std::move(pipe->write);
  return Error();
}

// One output stream as it is gathered: the first and the last `keep` bytes,
// and a count of everything.
class Sink {
 public:
  Sink(const Capture& capture, std::string_view name) : capture_(capture), name_(name) {}

  // Fails once the stream has passed its limit (the data is dropped then).
  Error Append(std::string_view data) {
    total_ += data.size();
    if (capture_.fail_above != 0 && total_ > capture_.fail_above) {
      return Errorf("{} exceeds {} bytes", name_, capture_.fail_above);
    }
    const std::size_t keep = capture_.keep;
    const std::size_t room = keep - std::min(keep, head_.size());
    const std::size_t to_head = std::min(room, data.size());
    head_.append(data.substr(0, to_head));
    tail_.append(data.substr(to_head));
    // Trimming only once the tail holds twice what is kept keeps appends cheap.
    if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
    return Error();
  }

  // The kept text, with the note of what was left out, and how much that is.
  std::pair<std::string, std::uint64_t> Finish() {
    if (tail_.size() > capture_.keep) tail_.erase(0, tail_.size() - capture_.keep);
    const std::uint64_t dropped = total_ - head_.size() - tail_.size();
    std::string text = std::move(head_);
    if (dropped > 0) text += fmt::format("\n... omitting {} bytes ...\n", dropped);
    text += tail_;
    return {std::move(text), dropped};
  }

 private:
  const Capture capture_;
  const std::string_view name_;
  std::string head_, tail_;
  std::uint64_t total_ = 0;
};

// Reads what is there without blocking, up to about `budget` bytes; closes
// `fd` at end of file. Fails when reading fails or the sink refuses more.
Error Drain(UniqueFd& fd, Sink& sink, std::size_t budget = SIZE_MAX) {
  char buf[64 * 1024];
  for (std::size_t total = 0; total < budget;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      if (Error err = sink.Append(std::string_view(buf, static_cast<std::size_t>(got)))) {
        return err;
      }
      total += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      fd.Reset();
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error();
    return Wrap(Errno(errno), "read child output");
  }
  return Error();
}

// Waits until the child has ended, without reaping it: until it is reaped,
// neither its process ID nor its process group ID can be reused, so killing
// the group stays safe.
void AwaitExit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void Reap(pid_t pid, Outcome& out) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
  } else {
    out.exit_status = WEXITSTATUS(status);
  }
}

void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `dir` made absolute against the current directory and cleaned.
Result<std::string> Absolute(const std::string& dir) {
  if (dir.starts_with('/')) return path::Clean(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Wrap(Errno(errno), "getcwd"));
  return path::Join({cwd, dir});
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the program in a process group of its own; `pwd`, when not empty,
// replaces PWD in its environment.
Result<pid_t> Spawn(const std::string& path, const Command& cmd, const std::string& pwd, int out_fd,
                    int err_fd) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
  if (rc == 0 && !cmd.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());
  }
  // The caller may block or catch signals (a daemon does); the program gets
  // the defaults. Its own process group lets the whole of what it starts be
  // killed at once, and keeps a terminal's interrupt away from it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return Fail(Wrap(Errno(rc), "prepare start"));

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string pwd_entry = "PWD=" + pwd;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!pwd.empty() && ::strncmp(*e, "PWD=", 4) == 0) continue;
    envp.push_back(*e);
  }
  if (!pwd.empty()) envp.push_back(pwd_entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return Fail(Wrapf(Errno(rc), "start {}", path));
  return pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  if (!name.empty() && env != nullptr) {
    std::string_view dirs = env;
    while (true) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      // An empty entry ("a::b", ":a", "a:") would mean the current directory,
      // where whoever controls it could plant a program: skipped.
      if (!dir.empty()) {
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Fail(Errorf("{}: executable file not found in $PATH", text::Quote(name)));
}

Result<Outcome> Run(const Command& cmd, const conc::Scope& scope) {
  if (cmd.argv.empty()) return Fail(NewError("no program given"));
  Result<std::string> path = LookPath(cmd.argv[0]);
  if (!path) return Fail(path.error());
  std::string pwd;
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(PathError("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", cmd.dir, ENOTDIR));
    Result<std::string> abs = Absolute(cmd.dir);
    if (!abs) return Fail(abs.error());
    pwd = std::move(*abs);
  }
  if (scope.Ended()) return Fail(scope.Err());

  UniqueFd out_r, out_w, err_r, err_w;
  if (Error err = OpenPipe(out_r, out_w)) return Fail(err);
  const bool capture_err = cmd.stderr_mode == Stderr::kCapture;
  if (capture_err) {
    if (Error err = OpenPipe(err_r, err_w)) return Fail(err);
  }
  // Tells the reading loop that the child has ended, for when a process it
  // started keeps the pipes open.
  Result<WakePipe> ended = WakePipe::Make();
  if (!ended) return Fail(Wrap(ended.error(), "pipe"));

  Result<pid_t> spawned =
      Spawn(*path, cmd, pwd, out_w.get(), capture_err ? err_w.get() : out_w.get());
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  // Only the child keeps the write ends, so that end of file means it (and
  // whatever it started) closed them.
  out_w.Reset();
  err_w.Reset();

  Outcome outcome;
  std::jthread exit_watch;
  try {
    exit_watch = std::jthread([pid, ended = &*ended] {
      AwaitExit(pid);
      ended->Wake();
    });
  } catch (const std::system_error& e) {
    KillGroup(pid);
    Reap(pid, outcome);
    return Fail(Wrap(Errno(e.code().value()), "start exit watcher"));
  }
  // The end of the scope kills the whole group; the reading loop then sees
  // the child end like any other. The callback runs on the thread that ends
  // the scope, or here at once when it has ended since the check above.
  std::atomic<bool> canceled{false};
  const auto kill_on_stop = [pid, &canceled] {
    canceled.store(true);
    KillGroup(pid);
  };
  std::optional<std::stop_callback<decltype(kill_on_stop)>> on_stop;
  on_stop.emplace(scope.StopToken(), kill_on_stop);

  const char* out_name = capture_err ? "standard output" : "output";
  Sink out_sink(cmd.out, out_name), err_sink(cmd.err, "standard error");
  for (UniqueFd* fd : {&out_r, &err_r}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  }
  Error failure;
  bool exited = false;
  while (!exited && (out_r.valid() || err_r.valid())) {
    pollfd fds[3];
    int n = 0;
    const int out_i = out_r.valid() ? n++ : -1;
    if (out_i >= 0) fds[out_i] = {out_r.get(), POLLIN, 0};
    const int err_i = err_r.valid() ? n++ : -1;
    if (err_i >= 0) fds[err_i] = {err_r.get(), POLLIN, 0};
    const int exit_i = n++;
    fds[exit_i] = {ended->fd(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      failure = Wrap(Errno(errno), "poll");
      break;
    }
    exited = fds[exit_i].revents != 0;
    if (out_i >= 0 && fds[out_i].revents != 0) failure = Drain(out_r, out_sink);
    if (!failure && err_i >= 0 && fds[err_i].revents != 0) failure = Drain(err_r, err_sink);
    if (failure) break;
  }
  // Nobody reads the child's output any more: it must not outlive the run.
  if (failure) KillGroup(pid);
  exit_watch.join();
  // No kill after this point: the child is reaped below.
  on_stop.reset();
  if (!failure) {
    // What the child wrote before it ended is still in the pipes: take it,
    // without waiting for more from a process it started.
    if (out_r.valid()) failure = Drain(out_r, out_sink, kLastWords);
    if (!failure && err_r.valid()) failure = Drain(err_r, err_sink, kLastWords);
  }
  Reap(pid, outcome);
  if (failure) return Fail(failure);
  std::tie(outcome.out, outcome.out_dropped) = out_sink.Finish();
  if (capture_err) std::tie(outcome.err, outcome.err_dropped) = err_sink.Finish();
  outcome.canceled = canceled.load();
  return outcome;
}

}  // namespace vellmoor::proc
