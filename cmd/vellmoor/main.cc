// vellmoor: parses the command line, builds the logger, loads the
// configuration and runs one mode (migration, indexing or the daemon).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cmd/vellmoor/cli.h"
#include "lib/base/memory.h"
#include "lib/base/path.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/daemon/daemon.h"
#include "src/index/index.h"
#include "src/migrate/migrate.h"

namespace vellmoor {
namespace {

// The watcher holds a descriptor for every directory it watches (three for
// each mailbox), and a session's soft limit (1024 on many systems) is far
// below what a large tree needs: take what the hard limit allows. Nothing
// here uses select(), which would mind descriptors past FD_SETSIZE.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Failing leaves the limit as it was; a lack of descriptors is then
  // reported where it happens.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A write to a pipe or socket whose reader has gone fails with EPIPE instead
// of ending the process: the log's standard output closed by whoever reads
// it, or a server gone in the middle of a TLS write, must not kill the
// daemon. The programs it runs get the default back (lib/proc resets every
// disposition).
void IgnoreSigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

int Main(int argc, const char* const* argv) {
  IgnoreSigpipe();
  RaiseDescriptorLimit();
  memory::LimitArenas();
  const char* program = argc > 0 ? argv[0] : "vellmoor";
  Result<cli::Flags> flags = cli::parseFlags(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
  if (!flags) {
    const std::string line = fmt::format("Error: {}\n\n", flags.error());
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
    cli::printUsage(program);
    return 1;
  }
  if (flags->help) {
    cli::printUsage(program);
    return 0;
  }

  log::TextHandler::Options options;
  options.level = flags->verbose ? log::Level::kDebug : log::Level::kInfo;
  options.color = !cli::noColor();
  const log::Logger logger(
      std::make_shared<log::TextHandler>(log::TextHandler::FdWriter(1), std::move(options)));

  std::string path = flags->config_path;
  if (path.empty()) {
    std::string dir = Getenv("XDG_CONFIG_HOME");
    if (dir.empty()) {
      const std::string home = Getenv("HOME");
      if (home.empty()) {
        logger.Error("Failed to determine home directory", {{"error", "$HOME is not defined"}});
        return 1;
      }
      dir = path::Join({home, ".config"});
    }
    path = path::Join({dir, "vellmoor", "config.scfg"});
  }

  logger.Info("Loading configuration", {{"path", path}});
  Result<config::Config> cfg = config::Load(path);
  if (!cfg) {
    logger.Error("Failed to load configuration", {{"error", cfg.error()}});
    [[maybe_unused]] ssize_t n = ::write(2, cli::kConfigHelp.data(), cli::kConfigHelp.size());
    return 1;
  }

  const conc::Scope root = conc::Scope::Background();
  if (flags->migrate) {
    logger.Info("Running status database schema migration.");
    for (const config::Account& account : cfg->Accounts) {
      if (Error err = migrate::MigrateAccount(root, account, logger)) {
        logger.Error("Migration failed", {{"account", account.Name}, {"error", err}});
        return 1;
      }
    }
    logger.Info("All accounts migrated successfully");
    return 0;
  }
  if (flags->index) {
    logger.Info("Indexing status from local Maildir");
    for (const config::Account& account : cfg->Accounts) {
      if (Error err = index::IndexAccount(root, account, logger)) {
        logger.Error("Indexing failed", {{"account", account.Name}, {"error", err}});
        return 1;
      }
    }
    logger.Info("All accounts indexed");
    return 0;
  }
  if (Error err = daemon::New(*cfg, logger).Run(root)) {
    logger.Error("Daemon error", {{"error", err}});
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vellmoor

int main(int argc, char** argv) { return vellmoor::Main(argc, argv); }
