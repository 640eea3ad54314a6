// vellmoor_demo: vellmoor at work on a machine without a mail server.
//
//   vellmoor_demo <build directory>
//
// Starts the private Dovecot of the integration tests (tests/support) on
// 127.0.0.1 with one user whose mailboxes hold a few generated messages,
// writes a configuration under <build directory>/demo, prints where the
// Maildir is and how to change the server's side, and runs `vellmoor -v` in
// the foreground. Ctrl-C stops vellmoor (which stops in order) and then the
// Dovecot; everything under <build directory>/demo is made afresh at every
// start, since the server's mail is new every time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/imap/imap.h"
#include "tests/support/dovecot.h"

// Filled in by the C runtime; copied entry by entry into the child's environment below.
extern char** environ;

namespace vellmoor {
namespace {

namespace fs = std::filesystem;
using testing::Dovecot;

// One message to put on the server: the mailbox it goes to, the From and Subject header values,
// the body, and the IMAP flags it is appended with.
struct Sample {
  const char* mailbox;
  const char* from;
  const char* subject;
  const char* body;
  std::vector<std::string> flags;
};

// Built once on first call. Every mailbox named here must exist before Populate appends: INBOX is
// there already, and the others are created first.
const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"INBOX",
       "Ada <ada@example.org>",
       "Welcome to the demo",
       "This message lives on the IMAP server and, once vellmoor has run, in\n"
       "your Maildir as well. Mark it read in either place and watch the other.\n",
       {}},
      {"INBOX",
       "Grace <grace@example.org>",
       "Lunch on Thursday?",
       "Shall we meet at noon?\n",
       {"\\Seen"}},
      {"INBOX",
       "Linus <linus@example.org>",
       "Release notes draft",
       "Attached are the notes for the next release.\n",
       {"\\Flagged"}},
      {"INBOX",
       "Barbara <barbara@example.org>",
       "Re: Release notes draft",
       "Looks good to me.\n",
       {"\\Seen", "\\Answered"}},
      {"Lists/announce",
       "Announce <announce@example.org>",
       "Version 1.0 is out",
       "Download it while it is hot.\n",
       {}},
      {"Lists/announce",
       "Announce <announce@example.org>",
       "Security advisory",
       "Please upgrade.\n",
       {"\\Seen"}},
      {"Archive", "Ken <ken@example.org>", "Old thread", "From long ago.\n", {"\\Seen"}},
  };
  return samples;
}

// Header lines end in CRLF and a blank line separates them from the body, which keeps the LF line
// ends it was written with. `n` makes each Message-ID distinct, so the third sample gets demo-3.
std::string Message(const Sample& s, int n) {
  return std::string("From: ") + s.from +
         "\r\nTo: demo@example.org\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nSubject: " +
         s.subject + "\r\nMessage-ID: <demo-" + std::to_string(n) + "@example.org>\r\n\r\n" +
         s.body;
}

// Stays 0 until posix_spawn succeeds. forwardTerm tests for a positive pid, so an early SIGTERM is
// dropped rather than passed to kill(0, ...), which would signal the whole process group.
pid_t g_vellmoor = 0;

// Runs as a signal handler and does no more than call kill, which may be called from one.
extern "C" void forwardTerm(int) {
  if (g_vellmoor > 0) ::kill(g_vellmoor, SIGTERM);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vellmoor_demo: %s\n", what.c_str());
  std::exit(1);
}

// Uses a background scope that is never cancelled, so each step runs to its end or fails. Any
// failure ends the program through Fail.
void Populate(const std::string& user) {
  const conc::Scope scope = conc::Scope::Background();
  auto client = imap::Connect(scope, Dovecot::Shared().PlainAddress(), user, Dovecot::Password(),
                              false, std::nullopt, log::Logger());
  if (!client) Fail("connecting to the demo Dovecot: " + client.error().Message());
  // The parent "Lists" is created before "Lists/announce".
  for (const char* mailbox : {"Lists", "Lists/announce", "Archive"}) {
    if (Error err = (*client)->CreateMailbox(scope, mailbox)) {
      Fail("creating " + std::string(mailbox) + ": " + err.Message());
    }
  }
  // Counts across all mailboxes, starting at 1, so no two samples share a Message-ID.
  int n = 0;
  for (const Sample& s : Samples()) {
    auto uid = (*client)->AppendMessage(scope, s.mailbox, s.flags, Message(s, ++n));
    if (!uid) Fail("appending a message: " + uid.error().Message());
  }
  (*client)->Close();
}

}  // namespace
}  // namespace vellmoor

int main(int argc, char** argv) {
  using namespace vellmoor;
  if (argc != 2) Fail("usage: vellmoor_demo <build directory>");
  const fs::path build = fs::absolute(argv[1]);
  const std::string binary = (build / "vellmoor").string();
  // The binary is checked before anything under the build directory is removed.
  if (::access(binary.c_str(), X_OK) != 0) Fail(binary + " is missing; build first");
  const fs::path demo = build / "demo";
  std::error_code ec;
  // The error_code overload keeps a missing demo directory from throwing; the tree is rebuilt at
  // each start.
  fs::remove_all(demo, ec);
  fs::create_directories(demo / "Mail");
  fs::create_directories(demo / "state");

  std::printf("Starting a private Dovecot on 127.0.0.1 ...\n");
  std::fflush(stdout);
  Dovecot& dovecot = Dovecot::Shared();
  const std::string user = dovecot.NewUser();
  Populate(user);

  const std::string config = (demo / "config.scfg").string();
  std::ofstream(config) << "# Written by vellmoor_demo for its private Dovecot.\n"
                        << "account demo {\n"
                        << "    server " << dovecot.PlainAddress() << "\n"
                        << "    username " << user << "\n"
                        << "    password-cmd echo " << Dovecot::Password() << "\n"
                        << "    local-path " << (demo / "Mail").string() << "\n"
                        << "    disable-tls\n"
                        << "}\n";

  // Points doveadm at the private server's configuration, so the printed commands act on the demo
  // user.
  const std::string doveadm =
      Dovecot::FindProgram("doveadm") + " -c " + dovecot.BaseDir() + "/dovecot.conf";
  std::printf(
      "\n"
      "  Configuration: %s\n"
      "  Maildir:       %s  (one directory per mailbox: INBOX, Archive, Lists/announce)\n"
      "  IMAP server:   %s, user %s, password %s\n"
      "\n"
      "  Change the server's side from another terminal, for example:\n"
      "    printf 'Subject: hello\\n\\nfrom the server\\n' | %s save -u %s -m INBOX\n"
      "    %s flags add -u %s '\\Seen' mailbox INBOX uid 1\n"
      "    %s expunge -u %s mailbox INBOX uid 3\n"
      "  and the Maildir's side with any mail reader, or by hand:\n"
      "    mv %s/INBOX/new/* %s/INBOX/cur/   # then add S to a name: read\n"
      "\n"
      "  Ctrl-C stops vellmoor and the Dovecot.\n\n",
      config.c_str(), (demo / "Mail").string().c_str(), dovecot.PlainAddress().c_str(),
      user.c_str(), Dovecot::Password().c_str(), doveadm.c_str(), user.c_str(), doveadm.c_str(),
      user.c_str(), doveadm.c_str(), user.c_str(), (demo / "Mail").string().c_str(),
      (demo / "Mail").string().c_str());
  // Flushed so that the instructions appear before anything the child writes.
  std::fflush(stdout);

  // Ctrl-C reaches vellmoor and this program alike; this one waits for
  // vellmoor to stop and then stops the Dovecot on its way out. SIGTERM is
  // passed on to vellmoor.
  struct sigaction ignore {};
  // Ignored here so Ctrl-C does not end this program before vellmoor. An ignored signal stays
  // ignored across exec, so SIGINT and SIGTERM are reset to their defaults for the child below.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  struct sigaction forward {};
  forward.sa_handler = forwardTerm;
  ::sigaction(SIGTERM, &forward, nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 15 is the length of "XDG_STATE_HOME=". Any inherited value is dropped and replaced by the
    // demo's state directory.
    if (std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0) env.emplace_back(*e);
  }
  env.push_back("XDG_STATE_HOME=" + (demo / "state").string());
  std::vector<std::string> args = {binary, "-v", "-c", config};
  std::vector<char*> cargs, cenv;
  // data() gives the non-const pointers posix_spawn wants; `args` and `env` must outlive the
  // spawn.
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, binary.c_str(), nullptr, &attr, cargs.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) Fail("starting " + binary + ": " + std::strerror(rc));
  g_vellmoor = pid;
  int status = 0;
  // The SIGTERM handler can interrupt waitpid with EINTR; the wait is restarted until the child's
  // status is collected.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::printf("\nvellmoor has stopped; stopping the Dovecot. The Maildir stays in %s.\n",
              (demo / "Mail").string().c_str());
  // A child ended by a signal is reported as exit status 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
