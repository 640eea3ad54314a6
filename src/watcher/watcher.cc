/*
 * Runs the watcher as a series of cycles. Each cycle makes a back end, walks the tree from the
 * root, adds every directory but tmp to the back end and queues a whole-mailbox event for each
 * complete Maildir, then turns back-end events into local events until the back end or the scope
 * ends. Run owns the retry loop; the backoff delay is reset only by a cycle whose event loop
 * lasted stableAfter. processDirectory serves both the set-up and the directories that appear
 * later, so a new subtree is walked just as at start. relPath, pathToMailbox and isMailbox map the
 * back end's absolute paths to mailbox names relative to localPath_.
 */
#include "src/watcher/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/path.h"
#include "src/backoff/backoff.h"
#include "src/maildir/maildir.h"
#include "src/watcher/dir.h"

namespace vellmoor::watcher {
namespace {

constexpr conc::Duration kMaxRetryDelay = std::chrono::seconds(300);

// A failure that the same attempt would meet again at once, and that would
// leave directories unwatched without anyone noticing: out of descriptors
// (EMFILE, ENFILE), of inotify watches (ENOSPC) or of memory.
bool IsResourceShortage(const Error& err) {
  return IsErrno(err, EMFILE) || IsErrno(err, ENFILE) || IsErrno(err, ENOSPC) ||
         IsErrno(err, ENOMEM);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Watcher::Watcher(std::string localPath, conc::Chan<LocalEvent> queue, log::Logger logger,
                 Options options)
    : localPath_(path::Clean(localPath)),
      queue_(std::move(queue)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

Watcher New(std::string localPath, conc::Chan<LocalEvent> queue, log::Logger logger,
            Options options) {
  return Watcher(std::move(localPath), std::move(queue), std::move(logger), std::move(options));
}

Error Watcher::Run(const conc::Scope& scope, ready::ReadyGroup& group) {
  // Delays start at retryUnit and double per failed cycle, up to kMaxRetryDelay; with the default
  // unit they run 1 s, 2 s, 4 s and so on, capped at 300 s.
  backoff::Backoff delay(kMaxRetryDelay, options_.retryUnit);
  // Until one set-up has succeeded, a failure that is not a lack of resources ends Run instead of
  // being retried; group.Ready is called at most once.
  bool readied = false;
  for (;;) {
    // Each cycle has its own child scope, so cancelling it stops that cycle's back end and sends
    // without ending the outer scope.
    const conc::Scope cycle = scope.Child();
    Result<backend*> b = setupWatchers(cycle);
    if (!b) {
      // endCycle runs on this path too, because setupWatchers may already have stored a back end
      // in backend_ before the walk failed.
      endCycle(cycle);
      if (scope.Ended()) {
        logger_.Info("Watcher stopped");
        return scope.Err();
      }
      // A lack of resources may pass; anything else at the first set-up
      // (a missing root, say) will not.
      if (!readied && !IsResourceShortage(b.error())) {
        return Wrap(b.error(), "failed to set up watcher");
      }
      logger_.Error("Watcher setup failed, retrying", {{"error", b.error()}});
    } else {
      if (!readied) {
        readied = true;
        logger_.Info("Watcher ready");
        group.Ready();
      }
      // Taken after the set-up, so only the event loop's running time counts towards stableAfter.
      const conc::Clock::time_point started = conc::Clock::now();
      Error err = runEventLoop(cycle, **b);
      endCycle(cycle);
      if (scope.Ended()) {
        logger_.Info("Watcher stopped");
        return scope.Err();
      }
      // Only a cycle that held up starts the delays afresh; one that fails at
      // once must not bring a full set-up (and a scan of every mailbox) every
      // second.
      if (conc::Clock::now() - started >= options_.stableAfter) delay.Reset();
      logger_.Error("Watcher event loop crashed, will retry.", {{"error", err}});
    }
    bool stopped = false;
    // Waits for whichever comes first: the next backoff delay or the end of the outer scope.
    conc::Select(conc::OnRecv(delay.Next()),
                 conc::OnRecv(scope.Done(), [&](auto) { stopped = true; }));
    if (stopped) {
      logger_.Info("Watcher stopped");
      return scope.Err();
    }
  }
}

// Cancels the cycle's scope first, which newBackend's back end runs under as a child, and then
// releases the back end.
void Watcher::endCycle(const conc::Scope& cycle) {
  cycle.Cancel();
  backend_.reset();
}

Result<backend*> Watcher::setupWatchers(const conc::Scope& cycle) {
  logger_.Info("Watcher setting up");
  Result<std::unique_ptr<backend>> made =
      options_.makeBackend ? options_.makeBackend(cycle) : newBackend(cycle);
  if (!made) return Fail(Wrap(made.error(), "failed to create backend watcher"));
  backend_ = std::move(*made);
  // A fresh set for each walk, so only a directory reached twice within this walk is skipped.
  Visited visited;
  if (Error err = processDirectory(cycle, "", visited)) {
    return Fail(Wrap(err, "failed to process directories"));
  }
  return backend_.get();
}

Error Watcher::processDirectory(const conc::Scope& scope, const std::string& rel,
                                Visited& visited) {
  // Shutdown need not wait for the rest of a large walk.
  if (Error err = scope.Err()) return err;
  const std::string abs = path::Join({localPath_, rel});
  // A bind mount can show a directory twice, or inside itself.
  struct stat self;
  // insert reports false for a device and inode already seen; when stat fails, no check is made.
  if (::stat(abs.c_str(), &self) == 0 && !visited.insert({self.st_dev, self.st_ino}).second) {
    logger_.Warn("Directory reached twice in one walk, skipping", {{"path", rel}});
    return Error();
  }
  // The watch is set up before the listing is read, so a subdirectory created in between still
  // arrives later as a change of this directory.
  if (Error err = backend_->Add(abs)) return Wrapf(err, "failed to watch directory {}", abs);
  if (rel.empty()) {
    logger_.Debug("Watching base directory");
  } else {
    logger_.Debug("Watching directory", {{"path", rel}});
  }
  Result<DirListing> listing = ReadDir(abs);
  if (!listing) return Wrapf(listing.error(), "failed to read directory {}", abs);

  bool has_cur = false;
  bool has_new = false;
  for (const DirEntry& entry : listing->entries) {
    if (!entry.isDir) continue;
    const std::string sub = path::Join({rel, entry.name});
    // cur and new are watched but not walked. Failing to watch one is only logged, unless
    // resources ran out, so one bad mailbox does not end the set-up.
    if (entry.name == "cur" || entry.name == "new") {
      (entry.name == "cur" ? has_cur : has_new) = true;
      const std::string dir = path::Join({localPath_, sub});
      if (Error err = backend_->Add(dir)) {
        if (IsResourceShortage(err)) return Wrapf(err, "failed to watch directory {}", dir);
        logger_.Warn("Failed to watch directory", {{"path", sub}, {"error", err}});
      }
      continue;
    }
    // tmp is neither watched nor walked.
    if (entry.name == "tmp") continue;
    // Subdirectories are handled before this directory's own event is queued, which is what puts
    // nested mailboxes before their parents.
    if (Error err = processDirectory(scope, sub, visited)) {
      // A subdirectory's failure is logged and the walk goes on, except for cancellation or a lack
      // of resources, which must end the cycle.
      if (scope.Ended() || IsResourceShortage(err)) return err;
      logger_.Error("Failed to process subdirectory", {{"path", sub}, {"error", err}});
    }
  }

  // Both cur and new are needed; for example, rel "work/lists" holding both queues
  // LocalEvent{"work/lists", ""}, a scan of the whole mailbox.
  if (has_cur && has_new) {
    if (rel.empty()) {
      logger_.Error("Found Maildir at root level, skipping", {{"path", abs}});
      return Error();
    }
    if (!isMailbox(rel)) return Error();
    logger_.Debug("Complete Maildir detected", {{"mailbox", rel}});
    // The send waits while the queue is full and fails only when the scope ends, which then ends
    // the walk.
    if (Error err = conc::Send(scope, queue_, LocalEvent{rel, ""})) return err;
  }
  return Error();
}

Error Watcher::runEventLoop(const conc::Scope& cycle, backend& b) {
  logger_.Info("Watcher event loop starting");
  // Logs the stop on every return path.
  struct Stopped {
    const log::Logger& logger;
    ~Stopped() { logger.Info("Watcher event loop stopped"); }
  } stopped{logger_};

  const conc::Chan<Error> errors = b.Errors();
  const conc::Chan<backendEvent> events = b.Events();
  for (;;) {
    std::optional<backendEvent> event;
    Error end;
    // Each round takes one of three things, an error, an event or the end of the cycle, and only a
    // set `end` leaves the loop.
    conc::Select(conc::OnRecv(errors,
                              [&](std::optional<Error> err) {
                                if (!err) {
                                  end = NewError("backend errors channel closed");
                                  return;
                                }
                                logger_.Error("Backend error", {{"error", *err}});
                                // Something may have gone unwatched, or the whole
                                // tree (whose return nothing would report): start
                                // afresh.
                                if (IsResourceShortage(*err) || Is(*err, errWatchedTopGone)) {
                                  end = *err;
                                }
                              }),
                 conc::OnRecv(events,
                              [&](std::optional<backendEvent> ev) {
                                if (ev) {
                                  event = std::move(ev);
                                  return;
                                }
                                // The back end's last words come before its end.
                                while (std::optional<Error> err = errors.TryRecv()) {
                                  logger_.Error("Backend error", {{"error", *err}});
                                }
                                end = NewError("backend events channel closed");
                              }),
                 conc::OnRecv(cycle.Done(), [&](auto) { end = cycle.Err(); }));
    if (end) return end;
    if (event) {
      // A failure here ends the loop, and Run starts a new cycle after the delay.
      if (Error err = handleBackendEvent(cycle, *event)) return err;
    }
  }
}

Error Watcher::handleBackendEvent(const conc::Scope& scope, const backendEvent& ev) {
  // Only cur or new of a valid mailbox leads to an event: with root "/m", "/m/work/cur" gives rel
  // "work/cur" and mailbox "work".
  if (ev.Op == opDirChanged) {
    logger_.Debug("Directory changed", {{"path", ev.Name}});
    Result<std::string> rel = relPath(ev.Name);
    if (!rel) {
      logger_.Warn("Failed to get relative path.", {{"path", ev.Name}, {"error", rel.error()}});
      return Error();
    }
    const std::string base = path::Base(*rel);
    if (base != "cur" && base != "new") return Error();
    const std::string mailbox = path::Dir(*rel);
    if (!isMailbox(mailbox)) return Error();
    // A send that fails because the scope ended is only logged; the loop sees the end at its next
    // wait.
    if (conc::Send(scope, queue_, LocalEvent{mailbox, ""})) {
      logger_.Debug("Context cancelled while queuing directory scan");
    }
    return Error();
  }
  if (ev.Op == opCreate) {
    struct stat st;
    // The entry may have vanished again; that is logged and the event dropped.
    if (::stat(ev.Name.c_str(), &st) != 0) {
      logger_.Error("failed to stat newly created file",
                    {{"name", ev.Name}, {"error", PathError("stat", ev.Name, errno)}});
      return Error();
    }
    // A name that is not a directory goes on to the file-level handling below.
    if (S_ISDIR(st.st_mode)) return handleDirectoryCreation(scope, ev.Name);
  }
  const std::string mailbox = pathToMailbox(ev.Name);
  if (mailbox.empty() || !isMailbox(mailbox)) return Error();
  logger_.Debug("Filesystem event detected",
                {{"event", ev.Name}, {"mailbox", mailbox}, {"path", ev.Name}});
  if (conc::Send(scope, queue_, LocalEvent{mailbox, ev.Name})) {
    logger_.Debug("Context cancelled while queuing file-level sync");
  }
  return Error();
}

Error Watcher::handleDirectoryCreation(const conc::Scope& scope, const std::string& path) {
  const std::string base = path::Base(path);
  // A new cur or new is watched; if its sibling exists too, the parent has just become a complete
  // Maildir and gets a whole-mailbox scan.
  if (base == "cur" || base == "new") {
    if (Error err = backend_->Add(path)) {
      if (IsResourceShortage(err)) return Wrapf(err, "failed to watch directory {}", path);
      logger_.Warn(
          base == "cur" ? "Failed to watch cur directory." : "Failed to watch new directory.",
          {{"path", path}, {"error", err}});
      return Error();
    }
    const std::string parent = path::Dir(path);
    if (IsDirectory(path::Join({parent, base == "cur" ? "new" : "cur"}))) {
      scanNewMaildir(scope, parent);
    }
    return Error();
  }
  if (base == "tmp") return Error();
  Result<std::string> rel = relPath(path);
  if (!rel) {
    logger_.Warn("Failed to get relative path.", {{"path", path}, {"error", rel.error()}});
    return Error();
  }
  Visited visited;
  // relPath gives "." for the root, which processDirectory expects as "".
  if (Error err = processDirectory(scope, *rel == "." ? "" : *rel, visited)) {
    if (scope.Ended()) return Error();  // the event loop stops at its next wait
    if (IsResourceShortage(err)) return err;
    logger_.Warn("Failed to process directory.", {{"path", path}, {"error", err}});
  }
  return Error();
}

void Watcher::scanNewMaildir(const conc::Scope& scope, const std::string& path) {
  Result<std::string> rel = relPath(path);
  if (!rel) {
    logger_.Warn("Failed to get relative path", {{"path", path}, {"error", rel.error()}});
    return;
  }
  if (!isMailbox(*rel)) return;
  logger_.Info("Queueing scan for new Maildir.", {{"mailbox", *rel}});
  if (conc::Send(scope, queue_, LocalEvent{*rel, ""})) {
    logger_.Debug("Context cancelled while queuing Maildir sync.");
  }
}

std::string Watcher::pathToMailbox(const std::string& path) const {
  Result<std::string> rel = relPath(path);
  if (!rel) return "";
  std::vector<std::string_view> parts;
  std::string_view rest = *rel;
  // Splits the relative path at each '/'.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts.push_back(rest);
  // The path needs at least a mailbox, cur or new, and a file name: "a/b/cur/f" gives the parts a,
  // b, cur and f.
  if (parts.size() < 3) return "";
  const std::string_view box_dir = parts[parts.size() - 2];
  if (box_dir != "cur" && box_dir != "new") {
    logger_.Debug("Bogus path in pathToMailbox", {{"rel_path", *rel}});
    return "";
  }
  // Cuts off the file name, the cur or new part and the two slashes: "a/b/cur/f" is 9 characters,
  // and 9 - 1 - 3 - 2 = 3 leaves "a/b".
  return rel->substr(0, rel->size() - parts.back().size() - box_dir.size() - 2);
}

Result<std::string> Watcher::relPath(const std::string& path) const {
  const std::string p = path::Clean(path);
  if (p == localPath_) return std::string(".");
  // A root of "/" already ends in a slash. Otherwise the slash is added so that root "/m" matches
  // "/m/x" but not "/mx".
  const std::string prefix = localPath_ == "/" ? localPath_ : localPath_ + "/";
  if (p.starts_with(prefix)) return p.substr(prefix.size());
  return Fail(Errorf("path {} is not under {}", path, localPath_));
}

bool Watcher::isMailbox(const std::string& mailbox) const {
  // Both "" and "." stand for the root itself.
  if (mailbox.empty() || mailbox == ".") {
    // The root's own cur and new: a Maildir at the root is not synchronised.
    logger_.Debug("Ignoring change in root-level Maildir", {{"path", localPath_}});
    return false;
  }
  if (Error err = maildir::ValidateMailboxName(mailbox)) {
    logger_.Warn("Ignoring directory that cannot be a mailbox",
                 {{"mailbox", mailbox}, {"error", err}});
    return false;
  }
  return true;
}

}  // namespace vellmoor::watcher
