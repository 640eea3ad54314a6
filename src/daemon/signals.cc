#include "src/daemon/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vellmoor::daemon {
namespace {

// The pipe from the handlers to the task; made once, never closed.
int g_signalRead = -1;
std::atomic<int> g_signalWrite{-1};
std::once_flag g_subscribeOnce;
Error g_subscribeError;

extern "C" void OnShutdownSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  const int fd = g_signalWrite.load(std::memory_order_relaxed);
  // A full pipe drops the byte: by then the first signal is waiting anyway.
  if (fd >= 0) [[maybe_unused]]
    ssize_t n = ::write(fd, &byte, 1);
  errno = saved;
}

void Subscribe() {
  Result<Pipe> pipe = MakePipe(O_NONBLOCK);
  if (!pipe) {
    g_subscribeError = pipe.error();
    return;
  }
  g_signalRead = pipe->read.Release();
  g_signalWrite.store(pipe->write.Release());
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  // Neither handler interrupts the other: a signal delivered during a
  // handler's run would write its byte first and pass for the earlier one.
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Reads every byte the pipe holds now; the first signal number read, or 0.
// Of signals that came together the first is the one that stops the daemon.
int Drain(int fd) {
  int first = 0;
  unsigned char buf[64];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (first == 0) first = buf[0];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return first;
  }
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Start(conc::Scope scope,
                                                                log::Logger logger) {
  bool first = false;
  std::call_once(g_subscribeOnce, [&] {
    Subscribe();
    first = true;
  });
  if (g_signalRead < 0) return Fail(Wrap(g_subscribeError, "failed to subscribe to signals"));
  Result<WakePipe> stop = WakePipe::Make();
  if (!stop) return Fail(Wrap(stop.error(), "failed to subscribe to signals"));
  // Signals that came while no subscriber was there are not meant for this
  // one. The first subscriber has nothing to drop: whatever came since the
  // handlers were installed, just now, is its own.
  if (!first) Drain(g_signalRead);
  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals(std::move(*stop)));
  s->thread_ = std::thread([p = s.get(), scope = std::move(scope), logger = std::move(logger)] {
    p->loop(scope, logger);
  });
  return s;
}

ShutdownSignals::~ShutdownSignals() {
  stop_.Wake();
  if (thread_.joinable()) thread_.join();
}

void ShutdownSignals::loop(const conc::Scope& scope, const log::Logger& logger) {
  bool received = false;
  while (true) {
    pollfd fds[2] = {{g_signalRead, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with valid descriptors
    }
    if (fds[1].revents != 0) return;
    const int sig = Drain(g_signalRead);
    if (sig == 0 || received) continue;
    received = true;
    logger.Info("Received shutdown signal", {{"signal", SignalName(sig)}});
    scope.Cancel();
  }
}

}  // namespace vellmoor::daemon
