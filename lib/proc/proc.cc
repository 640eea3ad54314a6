#include "lib/proc/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "lib/base/text.h"

extern char** environ;

namespace vellmoor::proc {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error MakePipe(Fd* r, Fd* w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap(Errno(errno), "pipe");
  r->Reset(fds[0]);
  w->Reset(fds[1]);
  return Error();
}

// A sink for standard error that keeps at most the first and the last `limit`
// bytes (everything when `limit` is 0).
class Bounded {
 public:
  explicit Bounded(std::size_t limit) : limit_(limit) {}

  void Append(std::string_view data) {
    total_ += data.size();
    if (limit_ == 0) {
      head_.append(data);
      return;
    }
    const std::size_t room = limit_ - std::min(limit_, head_.size());
    const std::size_t to_head = std::min(room, data.size());
    head_.append(data.substr(0, to_head));
    tail_.append(data.substr(to_head));
    // Trimming only once the tail holds twice the limit keeps appends cheap.
    if (tail_.size() > 2 * limit_) tail_.erase(0, tail_.size() - limit_);
  }

  void Finish(std::string* text, std::uint64_t* dropped) {
    if (limit_ != 0 && tail_.size() > limit_) tail_.erase(0, tail_.size() - limit_);
    *dropped = total_ - head_.size() - tail_.size();
    *text = std::move(head_);
    text->append(tail_);
  }

 private:
  std::size_t limit_;
  std::string head_, tail_;
  std::uint64_t total_ = 0;
};

// Kills the child when the caller's scope ends, and never after the child has
// been reaped (its process ID could belong to another process by then): the
// child is only reaped after MarkExited, under the same lock as the kill.
class Killer {
 public:
  Killer(const conc::Scope& scope, pid_t pid, int wake_fd) : pid_(pid), wake_fd_(wake_fd) {
    thread_ = std::thread([this, scope] {
      const int which = conc::Select(conc::OnRecv(scope.Done()), conc::OnRecv(stop_));
      if (which != 0) return;
      {
        std::lock_guard lk(m_);
        if (exited_) return;
        ::kill(pid_, SIGKILL);
        killed_ = true;
      }
      // Wakes the reader, which might otherwise wait on a pipe that a
      // grandchild keeps open.
      const char c = 0;
      while (::write(wake_fd_, &c, 1) < 0 && errno == EINTR) {
      }
    });
  }

  ~Killer() {
    stop_.Close();
    thread_.join();
  }

  // The child has ended and is about to be reaped.
  void MarkExited() {
    std::lock_guard lk(m_);
    exited_ = true;
  }

  bool Killed() {
    std::lock_guard lk(m_);
    return killed_;
  }

 private:
  const pid_t pid_;
  const int wake_fd_;
  conc::Chan<conc::Unit> stop_{0};
  std::mutex m_;
  bool exited_ = false;
  bool killed_ = false;
  std::thread thread_;
};

// Waits until the child has ended, without reaping it.
void AwaitExit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void Reap(pid_t pid, Outcome* out) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    out->signaled = true;
    out->signal = WTERMSIG(status);
  } else {
    out->exit_status = WEXITSTATUS(status);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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

Error Spawn(const std::string& path, const Command& cmd, int out_fd, int err_fd, pid_t* pid) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
  if (rc == 0 && !cmd.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());
  }
  // The caller may block or catch signals (a daemon does); the program gets
  // the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return Wrap(Errno(rc), "prepare start");

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  rc = ::posix_spawn(pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Wrapf(Errno(rc), "start {}", path);
  return Error();
}

// Reads what is there without blocking, up to about `limit` bytes; closes
// `fd` at end of file.
Error Drain(Fd* fd, const std::function<void(std::string_view)>& sink,
            std::size_t limit = SIZE_MAX) {
  char buf[64 * 1024];
  for (std::size_t total = 0; total < limit;) {
    const ssize_t got = ::read(fd->get(), buf, sizeof buf);
    if (got > 0) {
      sink(std::string_view(buf, static_cast<std::size_t>(got)));
      total += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      fd->Close();
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error();
    return Wrap(Errno(errno), "read child output");
  }
  return Error();
}

}  // namespace

Error LookPath(const std::string& name, std::string* path) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return Error();
  }
  const char* env = ::getenv("PATH");
  if (!name.empty() && env != nullptr && *env != '\0') {
    std::string_view dirs = env;
    while (true) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      // An empty entry ("a::b", ":a", "a:") would mean the current directory,
      // where whoever controls it could plant a program: skipped.
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (!dir.empty() && IsExecutableFile(candidate)) {
        *path = std::move(candidate);
        return Error();
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Errorf("{}: executable file not found in $PATH", text::Quote(name));
}

Error Run(const Command& cmd, Outcome* out) {
  *out = Outcome();
  if (cmd.argv.empty()) return NewError("no program given");
  std::string path;
  if (Error err = LookPath(cmd.argv[0], &path)) return err;
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return PathError("chdir", cmd.dir, errno);
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", cmd.dir, ENOTDIR);
  }
  if (cmd.scope != nullptr && cmd.scope->Ended()) return cmd.scope->Err();

  Fd out_r, out_w, err_r, err_w, wake_r, wake_w;
  if (Error err = MakePipe(&out_r, &out_w)) return err;
  const bool capture_err = cmd.stderr_mode == Stderr::kCapture;
  if (capture_err) {
    if (Error err = MakePipe(&err_r, &err_w)) return err;
  }
  if (cmd.scope != nullptr) {
    if (Error err = MakePipe(&wake_r, &wake_w)) return err;
  }

  pid_t pid = -1;
  if (Error err = Spawn(path, cmd, out_w.get(), capture_err ? err_w.get() : out_w.get(), &pid)) {
    return err;
  }
  // Only the child keeps the write ends, so that end of file means it (and
  // whatever it started) closed them.
  out_w.Close();
  err_w.Close();

  std::unique_ptr<Killer> killer;
  if (cmd.scope != nullptr) {
    try {
      killer = std::make_unique<Killer>(*cmd.scope, pid, wake_w.get());
    } catch (const std::system_error& e) {
      ::kill(pid, SIGKILL);
      Reap(pid, out);
      return Wrap(Errno(e.code().value()), "start cancellation watcher");
    }
  }

  Bounded err_text(capture_err ? cmd.stderr_limit : 0);
  const auto to_out = [out](std::string_view d) { out->out.append(d); };
  const auto to_err = [&err_text](std::string_view d) { err_text.Append(d); };
  Error failure;
  for (Fd* fd : {&out_r, &err_r}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  }
  while (out_r.valid() || err_r.valid()) {
    pollfd fds[3];
    int n = 0;
    const int out_i = out_r.valid() ? n++ : -1;
    if (out_i >= 0) fds[out_i] = {out_r.get(), POLLIN, 0};
    const int err_i = err_r.valid() ? n++ : -1;
    if (err_i >= 0) fds[err_i] = {err_r.get(), POLLIN, 0};
    const int wake_i = wake_r.valid() ? n++ : -1;
    if (wake_i >= 0) fds[wake_i] = {wake_r.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      failure = Wrap(Errno(errno), "poll");
      break;
    }
    if (wake_i >= 0 && fds[wake_i].revents != 0) break;  // killed: stop reading
    if (out_i >= 0 && fds[out_i].revents != 0) failure = Drain(&out_r, to_out);
    if (!failure && err_i >= 0 && fds[err_i].revents != 0) failure = Drain(&err_r, to_err);
    if (failure) break;
  }
  if (failure) {
    // Nobody reads the child's output any more; it must not outlive us.
    ::kill(pid, SIGKILL);
  }
  AwaitExit(pid);
  if (killer) killer->MarkExited();
  Reap(pid, out);
  if (!failure) {
    // Reading stops when the child is killed, but what it wrote before it
    // died is still in the pipes: take that, without waiting for more from a
    // process it started, and no more than a few pipe loads of it.
    constexpr std::size_t kLastWords = 1 << 20;
    if (out_r.valid()) Drain(&out_r, to_out, kLastWords).Ignore();
    if (err_r.valid()) Drain(&err_r, to_err, kLastWords).Ignore();
  }
  if (capture_err) err_text.Finish(&out->err, &out->err_dropped);
  if (failure) return failure;
  if (killer && killer->Killed()) return cmd.scope->Err();
  return Error();
}

}  // namespace vellmoor::proc
