// The kill loop: the real executable against the test Dovecot, ended with
// SIGKILL, or stopped with SIGTERM, at random moments, many of them within
// the first second after a start, while a mail reader changes both sides;
// then both sides counted by content.
//
//   killloop_bench [stops] [seed]   (defaults: 300 stops, a random seed)
//
// `make bench` leaves it out: it runs for some five minutes.
//
// One account with two mailboxes, INBOX (2,000 server messages and 500 local
// files at the start) and Archive (300 and 100). Every message carries a
// header "X-Id: <n>", unique over the run, so that copies are counted by
// content on both sides.
//
// Each round starts the daemon and kills it: at a random moment of the first
// second (30% of the rounds), after a random number of the log lines of the
// start's synchronisation, so within its work (40%), or at a random moment
// one to four seconds after the start (30%). In 30% of the rounds the end is
// SIGTERM instead, the orderly stop, which cuts off the synchronisation in
// progress and must end the daemon with status 0; in a third of those, a
// hundred new server messages wait for the start, and the SIGTERM comes
// after a random number of them have been fetched. Changes come while it runs
// and after the stop, as a mail reader and a delivery agent make them: new local
// files (written in tmp, renamed into new), renames of local files that change
// their flag letters (into cur), STOREs and APPENDs by another client of the
// server; one at a time, or in bursts of 10 to 80 (mail arriving, a selection
// marked read). About half of the changed messages are among those changed
// last, so that a change often meets the operation of the one before. Nothing
// is ever deleted.
//
// A fifth of the new local files are written straight into new instead, as
// cp or a program that knows nothing of tmp writes them: through one open
// descriptor, in two to four pieces (the first holds the X-Id line, so that
// any copy of it can be told), with a pause before each further piece, most
// of 10 to 200 ms, the rest of about a second. So the daemon often uploads
// such a file before it is whole. A stop that falls between two pieces of a
// file is followed, for two fifths of those files, by the rest written at
// once while the daemon is stopped; the others go on as planned, while it is
// stopped or after its restart, and maybe across further stops. Readers may
// rename or touch such a file meanwhile, as any other. The model holds such
// a message's whole content, and its copies are compared with it: at the end
// it must be once on each side, whole. A copy that holds only part of it is
// cut short (a finding of its own, counted neither as the message nor as an
// extra copy of it).
//
// About a fifth of the changes are what mail clients do that changes no system
// flag: a reader opening a folder moves its files from new to cur with their
// letters unchanged (new/<base> becomes cur/<base>:2,); a backup tool or a user
// changes a file's mode between 0600 and 0644, which moves only its change
// time; another client of the server STOREs a keyword ($Forwarded, $Label1),
// which the daemon neither keeps nor compares. None of them changes the model.
// The daemon must not take them for flag changes: a file that moved or whose
// change time moved while a rename for a server flag was cut short still ends
// with the server's flag, and a keyword STORE met by a cut-short STORE of a
// local change does not undo that change.
//
// Each system flag has one writer, so that a reverted change cannot be taken
// for a change of the other side: \Seen and \Answered change only locally (S,
// R), \Flagged and \Draft only on the server. The program keeps the last value
// each writer gave each message's flag. After the last kill the daemon runs
// until both sides agree, then stops (SIGTERM), the round-trip check
// (server, folders, status repository) runs, and the two sides are compared
// with the model: a message missing on a side is lost, a second copy of an id
// on a side is an extra copy, a flag that differs from the model on either
// side is a reverted change. After every kill the program also notes the first
// extra copy, missing copy or writer's-side flag change of each message, for
// the analysis of a finding.
//
// The daemon runs with -v; every round's log lines, with the program's own
// changes put among them where they were made (">>> " lines), go to
// /tmp/killloop-<seed>.log. The seed fixes the plan (kill moments, changes,
// messages); the daemon's timing still varies from run to run.
//
// Exit status: 0 when nothing was lost, copied, cut short or reverted, the
// daemon never ended by itself and the sides agreed at the end; 1 otherwise;
// 2 when the program itself failed.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/fd.h"
#include "lib/imapclient/client.h"
#include "bench/support.h"
#include "tests/daemon/e2e.h"
#include "tests/support/process.h"
#include "tests/support/roundtrip.h"

namespace vellmoor::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failure of the program itself (not a finding about the daemon).
struct Fatal {
  std::string what;
};

[[noreturn]] void Die(const std::string& what) { throw Fatal{what}; }

// The daemon running now. The program stopped by a signal (Ctrl-C) kills it
// first: it runs in a process group of its own and would stay behind.
std::atomic<pid_t> running{0};

void OnStop(int sig) {
  if (const pid_t pid = running.load(); pid > 0) ::kill(pid, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// ---- Flags ----

enum : int { kS = 1, kR = 2, kF = 4, kD = 8 };
// The flags only local renames change, and those only server STOREs change.
constexpr int kLocalWriter = kS | kR, kServerWriter = kF | kD;

struct FlagInfo {
  int bit;
  char letter;
  const char* imap;
};

// In the order of the letters in a file name.
constexpr FlagInfo kFlags[] = {
    {kD, 'D', "\\Draft"}, {kF, 'F', "\\Flagged"}, {kR, 'R', "\\Answered"}, {kS, 'S', "\\Seen"}};

const FlagInfo& InfoOf(int bit) {
  for (const FlagInfo& f : kFlags) {
    if (f.bit == bit) return f;
  }
  Die("no such flag");
}

int BitsOfLetters(std::string_view letters) {
  int bits = 0;
  for (const FlagInfo& f : kFlags) {
    if (letters.find(f.letter) != std::string_view::npos) bits |= f.bit;
  }
  return bits;
}

int BitsOfImap(const std::vector<std::string>& flags) {
  int bits = 0;
  for (const FlagInfo& f : kFlags) {
    if (std::find(flags.begin(), flags.end(), f.imap) != flags.end()) bits |= f.bit;
  }
  return bits;
}

std::vector<std::string> ImapOfBits(int bits) {
  std::vector<std::string> out;
  for (const FlagInfo& f : kFlags) {
    if (bits & f.bit) out.push_back(f.imap);
  }
  return out;
}

std::string LettersOfBits(int bits) {
  std::string out;
  for (const FlagInfo& f : kFlags) {
    if (bits & f.bit) out += f.letter;
  }
  return out;
}

// ---- Messages ----

// The content of message `id`, with LF line endings; some hundreds of bytes to
// a few KiB.
std::string Content(int id, std::mt19937_64& rng) {
  std::string out = fmt::format(
      "From: sender{}@example.org\nTo: reader@example.org\nSubject: kill loop message {}\n"
      "Message-ID: <{}@killloop.example.org>\nX-Id: {}\n\nBody of message {}.\n",
      id % 97, id, id, id, id);
  const int lines = std::uniform_int_distribution<int>(2, 60)(rng);
  for (int i = 0; i < lines; ++i) out += fmt::format("line {} of message {}, filler text\n", i, id);
  return out;
}

std::string Crlf(const std::string& lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 20);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The number after "X-Id: " in a header block, or -1.
int IdIn(std::string_view text) {
  for (std::size_t at = 0; (at = text.find("X-Id: ", at)) != std::string_view::npos; ++at) {
    if (at != 0 && text[at - 1] != '\n') continue;
    return std::atoi(std::string(text.substr(at + 6, 12)).c_str());
  }
  return -1;
}

// ---- The server, through a client of its own ----

struct ServerCopy {
  UID uid = 0;
  int flags = 0;
  std::size_t size = 0;  // RFC822.SIZE
};

class Server {
 public:
  explicit Server(const std::string& user) {
    client_ = bench::DialPlain(user);
  }

  void Create(const std::string& box) {
    if (Error err = client_->Create(box).Wait()) Die("CREATE: " + err.Message());
  }

  UID Append(const std::string& box, const std::string& content, int bits) {
    const std::string crlf = Crlf(content);
    imapclient::AppendCommand a = client_->Append(box, ImapOfBits(bits), crlf.size());
    if (Error err = a.Write(crlf)) Die("APPEND: " + err.Message());
    if (Error err = a.Close()) Die("APPEND: " + err.Message());
    auto data = a.Wait();
    if (!data) Die("APPEND: " + data.error().Message());
    return data->uid;
  }

  // Appends many messages, a batch of commands in flight at a time.
  void AppendMany(const std::string& box, const std::vector<std::pair<std::string, int>>& msgs) {
    constexpr std::size_t kBatch = 50;
    for (std::size_t i = 0; i < msgs.size(); i += kBatch) {
      std::vector<imapclient::AppendCommand> inFlight;
      for (std::size_t j = i; j < std::min(msgs.size(), i + kBatch); ++j) {
        const std::string crlf = Crlf(msgs[j].first);
        inFlight.push_back(client_->Append(box, ImapOfBits(msgs[j].second), crlf.size()));
        if (Error err = inFlight.back().Write(crlf)) Die("APPEND: " + err.Message());
        if (Error err = inFlight.back().Close()) Die("APPEND: " + err.Message());
      }
      for (const imapclient::AppendCommand& a : inFlight) {
        if (auto d = a.Wait(); !d) Die("APPEND: " + d.error().Message());
      }
    }
  }

  void Store(const std::string& box, UID uid, int bit, bool on) {
    Select(box);
    imapclient::FetchCommand f = client_->UidStore(
        imapclient::UidSet::Single(uid),
        on ? imapclient::StoreOp::kAdd : imapclient::StoreOp::kRemove, {InfoOf(bit).imap}, true);
    if (Error err = f.Wait()) Die("STORE: " + err.Message());
  }

  // +FLAGS or -FLAGS of a keyword, as another mail client sets one.
  void StoreKeyword(const std::string& box, UID uid, const std::string& keyword, bool on) {
    Select(box);
    imapclient::FetchCommand f = client_->UidStore(
        imapclient::UidSet::Single(uid),
        on ? imapclient::StoreOp::kAdd : imapclient::StoreOp::kRemove, {keyword}, true);
    if (Error err = f.Wait()) Die("STORE: " + err.Message());
  }

  // Every message of `box`: id -> copies.
  std::map<int, std::vector<ServerCopy>> Scan(const std::string& box, int* unknown) {
    // Selected afresh: a mailbox kept selected shows what other sessions (the
    // daemon) did to it only as the server gets round to it, and a STORE
    // chosen from a view that still holds a message the daemon replaced would
    // reach nothing.
    selected_.clear();
    Select(box);
    imapclient::FetchOptions o;
    o.flags = true;
    o.size = true;
    o.body_sections = {"HEADER.FIELDS (X-ID)"};
    imapclient::FetchCommand f =
        client_->UidFetch(imapclient::UidSet::Range(1, imapclient::kStar), o);
    std::map<UID, ServerCopy> byUid;
    std::map<UID, int> idOf;
    while (true) {
      auto d = f.Next();
      if (!d) Die("FETCH: " + d.error().Message());
      if (!*d) break;
      if (!(*d)->uid) continue;
      const UID uid = *(*d)->uid;
      byUid[uid].uid = uid;
      if ((*d)->flags) byUid[uid].flags = BitsOfImap(*(*d)->flags);
      if ((*d)->size) byUid[uid].size = *(*d)->size;
      for (const imapclient::FetchBody& b : (*d)->bodies) idOf[uid] = IdIn(b.data);
    }
    if (Error err = f.Wait()) Die("FETCH: " + err.Message());
    std::map<int, std::vector<ServerCopy>> out;
    *unknown = 0;
    for (const auto& [uid, copy] : byUid) {
      const auto id = idOf.find(uid);
      if (id == idOf.end() || id->second < 0) {
        ++*unknown;
      } else {
        out[id->second].push_back(copy);
      }
    }
    return out;
  }

  // The whole message `uid` of `box`, as the server holds it.
  std::string Body(const std::string& box, UID uid) {
    Select(box);
    imapclient::FetchOptions o;
    o.body_sections = {""};
    imapclient::FetchCommand f = client_->UidFetch(imapclient::UidSet::Single(uid), o);
    std::string out;
    while (true) {
      auto d = f.Next();
      if (!d) Die("FETCH: " + d.error().Message());
      if (!*d) break;
      for (const imapclient::FetchBody& b : (*d)->bodies) out = b.data;
    }
    if (Error err = f.Wait()) Die("FETCH: " + err.Message());
    return out;
  }

 private:
  void Select(const std::string& box) {
    if (selected_ == box) return;
    auto s = client_->Select(box, {}).Wait();
    if (!s) Die("SELECT " + box + ": " + s.error().Message());
    selected_ = box;
  }

  std::unique_ptr<imapclient::Client> client_;
  std::string selected_;
};

// ---- The local folders ----

struct LocalCopy {
  std::string path;
  std::string letters;
  int flags = 0;

  bool InNew() const { return fs::path(path).parent_path().filename() == "new"; }
};

class Local {
 public:
  explicit Local(std::string root) : root_(std::move(root)) {}

  std::string Dir(const std::string& box) const { return root_ + "/" + box; }

  // Every file of cur and new of `box`: id -> copies.
  std::map<int, std::vector<LocalCopy>> Scan(const std::string& box, int* unknown) {
    std::map<int, std::vector<LocalCopy>> out;
    *unknown = 0;
    for (const char* sub : {"/cur", "/new"}) {
      std::error_code ec;
      for (fs::directory_iterator it(Dir(box) + sub, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        const std::size_t info = name.find(":2,");
        const std::string base = name.substr(0, info);
        LocalCopy c{it->path().string(), info == std::string::npos ? "" : name.substr(info + 3)};
        c.flags = BitsOfLetters(c.letters);
        auto known = ids_.find(base);
        int id = known != ids_.end() ? known->second : IdOfFile(c.path);
        if (id == -2) continue;  // gone meanwhile
        if (id < 0) {
          ++*unknown;
          continue;
        }
        ids_[base] = id;
        out[id].push_back(std::move(c));
      }
    }
    return out;
  }

  int TmpFiles(const std::string& box) const {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it(Dir(box) + "/tmp", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // Writes a message as a delivery agent does: in tmp, then renamed into new
  // (or into cur with `letters`, for the files present before the first run).
  void Deliver(const std::string& box, int id, const std::string& content,
               const std::optional<std::string>& letters = std::nullopt) {
    const std::string base = Base(id);
    const std::string tmp = Dir(box) + "/tmp/" + base;
    {
      std::ofstream out(tmp, std::ios::binary);
      out << content;
      if (!out) Die("writing " + tmp);
    }
    const std::string to =
        letters ? Dir(box) + "/cur/" + base + ":2," + *letters : Dir(box) + "/new/" + base;
    if (::rename(tmp.c_str(), to.c_str()) != 0) Die("renaming " + tmp);
    ids_[base] = id;
  }

  // Creates the file of message `id` in new, empty, as a program that writes
  // it there in place does; returns it open for writing.
  UniqueFd CreateInNew(const std::string& box, int id, std::string* path) {
    const std::string base = Base(id);
    *path = Dir(box) + "/new/" + base;
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) Die("creating " + *path);
    ids_[base] = id;
    return fd;
  }

  // Whether the file at `path` holds `content` (LF line endings), with LF or
  // CRLF line endings.
  static bool Holds(const std::string& path, const std::string& content) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::erase(text, '\r');
    return text == content;
  }

 private:
  static std::string Base(int id) {
    return fmt::format("1700000000.M{}P{}.killloop", id, ::getpid());
  }

  // The X-Id of a file; -2 when it no longer exists.
  static int IdOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -2;
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const std::size_t end = head.find("\n\n");
    const std::size_t endCrlf = head.find("\r\n\r\n");
    return IdIn(std::string_view(head).substr(0, std::min(end, endCrlf)));
  }

  std::string root_;
  std::map<std::string, int> ids_;  // a file's unique part -> its id
};

// ---- The model ----

struct Write {
  int round = 0;
  bool running = false;  // made while the daemon ran
};

struct Expected {
  std::string box;
  int flags = 0;
  std::map<int, Write> lastWrite;  // flag bit -> its last change
  Write made;
};

// What the rounds saw of a message (after a kill, the daemon dead): the first
// round with an extra copy, a missing copy, or a flag of the writer's own side
// that differs from the model. For the analysis of a finding.
struct Sightings {
  int extraServer = 0, extraLocal = 0, missingServer = 0, missingLocal = 0, revertedOwn = 0;
  // A file written in place: a copy that is not whole, the file written out.
  int cutServer = 0, cutLocal = 0;
};

// A file being written in place: the descriptor it is written through, where
// its pieces end, and the pauses before them, all drawn when it is made.
struct InPlace {
  int id = 0;
  std::string box;
  UniqueFd fd;
  std::vector<std::size_t> ends;  // of each piece; the last is the size
  std::vector<int> pauses;        // ms before each piece after the first
  std::size_t next = 0;           // the piece to write next
  Clock::time_point due;          // when it is
  bool restAtStop = false;        // written at once when a stop falls before it
  bool acrossStop = false;        // a stop fell between two of its pieces
  bool Done() const { return next == ends.size(); }
};

// The size of `content` with CRLF line endings, as uploaded.
std::size_t WireSize(const std::string& content) {
  return content.size() +
         static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

struct Box {
  std::string name;
  int serverSeed;
  int localSeed;
};

class Loop {
 public:
  Loop(int kills, std::uint64_t seed)
      : kills_(kills),
        seed_(seed),
        rng_(seed),
        logPath_(fmt::format("/tmp/killloop-{}.log", seed)),
        log_(logPath_) {
    if (!log_) Die("opening " + logPath_);
  }

  int Run();

 private:
  void Seed();
  void Round(int round);
  void Final();
  void Report();

  // One change, or a burst of 10 to 80 of one kind (a reader marking a
  // selection, mail arriving); made at once and noted for the round's log.
  // Returns the number of changes made.
  int Change(int round, bool running, bool burst);
  void NewLocalFiles(int round, bool running, const Box& box, int n);
  // Files written in place: the first piece written at once, the others when
  // due (WriteDue), or all that are left (WriteRest).
  void StartInPlace(const Box& box, int id, const std::string& content);
  void WritePiece(InPlace& f, bool stopped);
  void WriteDue();
  void WriteRest(InPlace& f);
  // Sleeps until `t`, writing the pieces that fall due meanwhile.
  void SleepUntil(Clock::time_point t);
  // Whether every copy of `id`, a file written in place, among `server` and
  // `local` is whole (by the server's sizes).
  bool WholeCopies(int id, const std::vector<ServerCopy>* server,
                   const std::vector<LocalCopy>* local) const;
  // `n` of the `available` ids (ascending), about half of them among the
  // mailbox's recently changed messages: a reader comes back to the messages
  // it has just read, and a change soon after another meets that one's
  // operation more often.
  std::vector<int> Targets(const std::vector<int>& available, const Box& box, int n);
  void Touch(const Box& box, int id);
  // Applies `act` to the local copies of message `id` in `copies` (the
  // folder as last scanned), scanning it again while the daemon moves the
  // file, up to 20 times; true once `act` succeeded on one of them.
  bool OnLocalCopies(const Box& box, int id, std::map<int, std::vector<LocalCopy>>& copies,
                     const std::function<bool(const LocalCopy&)>& act);
  void RenameLocal(int round, bool running, const Box& box, int n);
  void StoreServer(int round, bool running, const Box& box, int n);
  void AppendServer(int round, bool running, const Box& box, int n);
  // What mail clients do that changes no system flag, so not the model either.
  void MoveToCur(const Box& box, int n);
  void ChangeMode(const Box& box, int n);
  void StoreKeyword(const Box& box, int n);

  // Both sides of every mailbox, read again (the daemon dead); refreshes
  // uids_ and notes what the round left.
  void Look(int round);
  bool InAgreement();

  void Note(const std::string& what);
  void FlushRound(const VellmoorProcess* p, const std::string& header);

  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  const int kills_;
  const std::uint64_t seed_;
  std::mt19937_64 rng_;
  const std::vector<Box> boxes_ = {{"INBOX", 2000, 500}, {"Archive", 300, 100}};

  DaemonSetup setup_;
  AccountConfig account_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Local> local_;

  int nextId_ = 1;
  std::map<int, Expected> model_;
  std::map<int, Sightings> seen_;
  std::set<int> seenOnServer_, seenLocally_;
  std::map<std::string, std::map<int, std::vector<UID>>> uids_;  // box -> id -> UIDs
  std::map<std::string, std::deque<int>> recent_;                // box -> the ids changed last
  std::set<std::pair<int, std::string>> keywords_;               // (id, keyword) set on the server
  std::map<int, std::string> whole_;  // id -> the content of a file written in place
  std::vector<InPlace> writing_;      // those not written out yet

  // The current round's changes: (the daemon's log lines read before it, text).
  const VellmoorProcess* current_ = nullptr;
  std::vector<std::pair<std::size_t, std::string>> notes_;

  const std::string logPath_;
  std::ofstream log_;

  // Stops: SIGKILL and SIGTERM; those of SIGTERM, and those among them while
  // a hundred new server messages were downloaded.
  int killed_ = 0, killedEarly_ = 0, killedInSync_ = 0, changesRunning_ = 0, changesDead_ = 0;
  int terminated_ = 0, terminatedInDownloads_ = 0;
  // Starts that found operations cut short by the kill before, and how many.
  int startsFinishing_ = 0, finished_ = 0;
  // Changes that touch no system flag; moves given up (the file left new or kept moving).
  int movesToCur_ = 0, movesGivenUp_ = 0, modeChanges_ = 0, keywordStores_ = 0;
  std::size_t waiting_ = 0;  // changes made while the daemon was stopped
  // Files written in place, their pieces, those with a stop between two
  // pieces, and those of them whose rest was written at once then.
  int inPlace_ = 0, pieces_ = 0, acrossStop_ = 0, restWhileStopped_ = 0;
  std::vector<std::string> endedByItself_;
  bool agreed_ = false;
  std::string roundTrip_;
  bool failed_ = false;
  Clock::time_point start_ = Clock::now();
};

void Loop::Note(const std::string& what) {
  const std::size_t at = current_ != nullptr ? current_->LineCount() : 0;
  notes_.emplace_back(at, what);
}

// Writes the daemon's lines of the round with the changes among them.
void Loop::FlushRound(const VellmoorProcess* p, const std::string& header) {
  log_ << "==== " << header << "\n";
  const std::vector<std::string> lines = p != nullptr ? p->Lines() : std::vector<std::string>{};
  std::size_t n = 0;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    while (n < notes_.size() && notes_[n].first <= i) log_ << ">>> " << notes_[n++].second << "\n";
    if (i < lines.size()) log_ << lines[i] << "\n";
  }
  while (n < notes_.size()) log_ << ">>> " << notes_[n++].second << "\n";
  notes_.clear();
  log_.flush();
}

void Loop::Seed() {
  account_ = setup_.NewAccount("killloop");
  setup_.Write({account_});
  server_ = std::make_unique<Server>(account_.user);
  local_ = std::make_unique<Local>(account_.localPath);
  for (const Box& b : boxes_) {
    if (b.name != "INBOX") server_->Create(b.name);
    for (const char* sub : {"/cur", "/new", "/tmp"})
      fs::create_directories(local_->Dir(b.name) + sub);
    std::vector<std::pair<std::string, int>> msgs;
    for (int i = 0; i < b.serverSeed; ++i) {
      const int id = nextId_++;
      const int bits = static_cast<int>(rng_() & 15) & static_cast<int>(rng_() & 15);
      model_[id] = Expected{b.name, bits, {}, {}};
      msgs.emplace_back(Content(id, rng_), bits);
    }
    server_->AppendMany(b.name, msgs);
    for (int i = 0; i < b.localSeed; ++i) {
      const int id = nextId_++;
      const int bits = static_cast<int>(rng_() & 15) & static_cast<int>(rng_() & 15);
      model_[id] = Expected{b.name, bits, {}, {}};
      // Some still unseen in new, as delivered; the rest read, in cur.
      if (bits == 0 && Chance(0.5)) {
        local_->Deliver(b.name, id, Content(id, rng_));
      } else {
        local_->Deliver(b.name, id, Content(id, rng_), LettersOfBits(bits));
      }
    }
  }
}

std::vector<int> Loop::Targets(const std::vector<int>& available, const Box& box, int n) {
  if (available.empty()) return {};
  std::vector<int> hot;
  for (const int id : recent_[box.name]) {
    if (std::binary_search(available.begin(), available.end(), id)) hot.push_back(id);
  }
  std::set<int> out;
  for (int i = 0; i < 4 * n && out.size() < static_cast<std::size_t>(n); ++i) {
    out.insert(!hot.empty() && Chance(0.5) ? Pick(hot) : Pick(available));
  }
  std::vector<int> picked(out.begin(), out.end());
  std::shuffle(picked.begin(), picked.end(), rng_);
  for (const int id : picked) Touch(box, id);
  return picked;
}

void Loop::Touch(const Box& box, int id) {
  std::deque<int>& r = recent_[box.name];
  r.push_back(id);
  if (r.size() > 40) r.pop_front();
}

void Loop::NewLocalFiles(int round, bool running, const Box& box, int n) {
  for (int i = 0; i < n; ++i) {
    const int id = nextId_++;
    model_[id] = Expected{box.name, 0, {}, Write{round, running}};
    const std::string content = Content(id, rng_);
    if (Chance(0.2)) {
      StartInPlace(box, id, content);
    } else {
      local_->Deliver(box.name, id, content);
      Note(fmt::format("new local file id={} mailbox={}", id, box.name));
    }
    Touch(box, id);
  }
}

void Loop::StartInPlace(const Box& box, int id, const std::string& content) {
  InPlace f;
  f.id = id;
  f.box = box.name;
  std::string path;
  f.fd = local_->CreateInNew(box.name, id, &path);
  // Cut anywhere after the X-Id line: a copy of any part names its message.
  const std::size_t first = content.find('\n', content.find("\nX-Id: ") + 1) + 1;
  const int n = std::uniform_int_distribution<int>(2, 4)(rng_);
  std::set<std::size_t> cuts;
  for (int i = 1; i < n; ++i) {
    cuts.insert(std::uniform_int_distribution<std::size_t>(first, content.size() - 1)(rng_));
  }
  f.ends.assign(cuts.begin(), cuts.end());
  f.ends.push_back(content.size());
  for (std::size_t i = 1; i < f.ends.size(); ++i) {
    f.pauses.push_back(Chance(0.6) ? std::uniform_int_distribution<int>(10, 200)(rng_)
                                   : std::uniform_int_distribution<int>(800, 1200)(rng_));
  }
  f.restAtStop = Chance(0.4);
  whole_[id] = content;
  ++inPlace_;
  Note(fmt::format("new local file id={} mailbox={} written in place in {} pieces: {}", id,
                   box.name, f.ends.size(), path.substr(local_->Dir(box.name).size() + 1)));
  WritePiece(f, false);
  writing_.push_back(std::move(f));
}

void Loop::WritePiece(InPlace& f, bool stopped) {
  const std::string& content = whole_.at(f.id);
  const std::size_t from = f.next == 0 ? 0 : f.ends[f.next - 1];
  for (std::size_t at = from; at < f.ends[f.next];) {
    const ssize_t n = ::write(f.fd.get(), content.data() + at, f.ends[f.next] - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(fmt::format("writing the file of id {} in place", f.id));
    at += static_cast<std::size_t>(n);
  }
  ++pieces_;
  ++f.next;
  std::string then = "whole";
  if (!f.Done()) {
    f.due = Clock::now() + std::chrono::milliseconds(f.pauses[f.next - 1]);
    then = stopped ? "the next at once" : fmt::format("the next in {} ms", f.pauses[f.next - 1]);
  }
  Note(fmt::format("in-place write id={} mailbox={} piece {}/{}: bytes {}..{} of {}, {}", f.id,
                   f.box, f.next, f.ends.size(), from, f.ends[f.next - 1], content.size(), then));
  if (f.Done()) f.fd.Reset();
}

void Loop::WriteDue() {
  const auto now = Clock::now();
  for (InPlace& f : writing_) {
    if (f.due <= now) WritePiece(f, false);
  }
  std::erase_if(writing_, [](const InPlace& f) { return f.Done(); });
}

void Loop::WriteRest(InPlace& f) {
  while (!f.Done()) WritePiece(f, true);
}

void Loop::SleepUntil(Clock::time_point t) {
  while (true) {
    WriteDue();
    auto wake = t;
    for (const InPlace& f : writing_) wake = std::min(wake, f.due);
    if (wake >= t) break;
    std::this_thread::sleep_until(wake);
  }
  std::this_thread::sleep_until(t);
  WriteDue();
}

bool Loop::WholeCopies(int id, const std::vector<ServerCopy>* server,
                       const std::vector<LocalCopy>* local) const {
  const std::string& content = whole_.at(id);
  if (server != nullptr) {
    for (const ServerCopy& c : *server) {
      if (c.size != WireSize(content)) return false;
    }
  }
  if (local != nullptr) {
    for (const LocalCopy& c : *local) {
      if (!Local::Holds(c.path, content)) return false;
    }
  }
  return true;
}

bool Loop::OnLocalCopies(const Box& box, int id, std::map<int, std::vector<LocalCopy>>& copies,
                         const std::function<bool(const LocalCopy&)>& act) {
  int unknown = 0;
  bool done = false;
  for (int attempt = 0; attempt < 20 && !done; ++attempt) {
    if (attempt > 0) copies = local_->Scan(box.name, &unknown);  // the daemon moved it
    const auto c = copies.find(id);
    if (c == copies.end()) break;
    for (const LocalCopy& copy : c->second) done |= act(copy);
  }
  return done;
}

void Loop::RenameLocal(int round, bool running, const Box& box, int n) {
  // As a reader marks messages read or answered: one flag, several messages.
  const int bit = Chance(0.7) ? kS : kR;
  const char letter = InfoOf(bit).letter;
  const std::string dir = local_->Dir(box.name);
  int unknown = 0;
  auto copies = local_->Scan(box.name, &unknown);
  std::vector<int> available;
  for (const auto& [id, c] : copies) {
    if (model_.contains(id)) available.push_back(id);
  }
  for (const int id : Targets(available, box, n)) {
    Expected& e = model_[id];
    const bool on = !(e.flags & bit);
    const bool renamed = OnLocalCopies(box, id, copies, [&](const LocalCopy& copy) {
      std::string letters = copy.letters;
      std::erase(letters, letter);
      if (on) letters += letter;
      std::sort(letters.begin(), letters.end());
      const std::string name = fs::path(copy.path).filename().string();
      const std::string to = dir + "/cur/" + name.substr(0, name.find(":2,")) + ":2," + letters;
      if (::rename(copy.path.c_str(), to.c_str()) != 0) return false;
      Note(fmt::format("local rename id={} mailbox={} {}{}: {} -> {}", id, box.name,
                       on ? '+' : '-', letter, copy.path.substr(dir.size() + 1),
                       to.substr(dir.size() + 1)));
      return true;
    });
    if (renamed) {
      e.flags ^= bit;
      e.lastWrite[bit] = Write{round, running};
    } else {
      Note(fmt::format("local rename of id={} given up: its file kept moving", id));
    }
  }
}

void Loop::StoreServer(int round, bool running, const Box& box, int n) {
  const auto& known = uids_[box.name];
  std::vector<int> available;
  for (const auto& [id, u] : known) available.push_back(id);
  const int bit = Chance(0.7) ? kF : kD;
  for (const int id : Targets(available, box, n)) {
    Expected& e = model_[id];
    const bool on = !(e.flags & bit);
    for (UID uid : known.at(id)) {
      server_->Store(box.name, uid, bit, on);
      Note(fmt::format("server STORE id={} mailbox={} uid={} {}FLAGS {}", id, box.name, uid,
                       on ? '+' : '-', InfoOf(bit).imap));
    }
    e.flags ^= bit;
    e.lastWrite[bit] = Write{round, running};
  }
}

void Loop::AppendServer(int round, bool running, const Box& box, int n) {
  for (int i = 0; i < n; ++i) {
    const int id = nextId_++;
    const int bits = Chance(0.3) ? (Chance(0.5) ? kF : kD) : 0;
    model_[id] = Expected{box.name, bits, {}, Write{round, running}};
    const UID uid = server_->Append(box.name, Content(id, rng_), bits);
    uids_[box.name][id].push_back(uid);
    Touch(box, id);
    Note(fmt::format("server APPEND id={} mailbox={} uid={} flags=({})", id, box.name, uid,
                     fmt::join(ImapOfBits(bits), " ")));
  }
}

void Loop::MoveToCur(const Box& box, int n) {
  // As a reader opens the folder: whatever is in new goes to cur, its letters
  // as they are.
  const std::string dir = local_->Dir(box.name);
  int unknown = 0;
  auto copies = local_->Scan(box.name, &unknown);
  std::vector<int> available;
  for (const auto& [id, c] : copies) {
    if (model_.contains(id) &&
        std::any_of(c.begin(), c.end(), [](const LocalCopy& l) { return l.InNew(); })) {
      available.push_back(id);
    }
  }
  if (available.empty()) Note(fmt::format("move to cur in mailbox={}: nothing in new", box.name));
  for (const int id : Targets(available, box, n)) {
    const bool moved = OnLocalCopies(box, id, copies, [&](const LocalCopy& copy) {
      if (!copy.InNew()) return false;
      const std::string name = fs::path(copy.path).filename().string();
      const std::string to =
          dir + "/cur/" + name.substr(0, name.find(":2,")) + ":2," + copy.letters;
      if (::rename(copy.path.c_str(), to.c_str()) != 0) return false;
      Note(fmt::format("local move to cur id={} mailbox={}: {} -> {}", id, box.name,
                       copy.path.substr(dir.size() + 1), to.substr(dir.size() + 1)));
      return true;
    });
    if (moved) {
      ++movesToCur_;
    } else {
      ++movesGivenUp_;
      Note(fmt::format("local move to cur of id={} given up: its file left new or kept moving",
                       id));
    }
  }
}

void Loop::ChangeMode(const Box& box, int n) {
  const std::string dir = local_->Dir(box.name);
  int unknown = 0;
  auto copies = local_->Scan(box.name, &unknown);
  std::vector<int> available;
  for (const auto& [id, c] : copies) {
    if (model_.contains(id)) available.push_back(id);
  }
  for (const int id : Targets(available, box, n)) {
    const bool changed = OnLocalCopies(box, id, copies, [&](const LocalCopy& copy) {
      struct stat st {};
      if (::stat(copy.path.c_str(), &st) != 0) return false;
      const mode_t mode = (st.st_mode & 0777) == 0600 ? 0644 : 0600;
      if (::chmod(copy.path.c_str(), mode) != 0) return false;
      Note(fmt::format("local chmod id={} mailbox={} {:o} -> {:o}: {}", id, box.name,
                       st.st_mode & 0777, mode, copy.path.substr(dir.size() + 1)));
      return true;
    });
    if (changed) {
      ++modeChanges_;
    } else {
      Note(fmt::format("local chmod of id={} given up: its file kept moving", id));
    }
  }
}

void Loop::StoreKeyword(const Box& box, int n) {
  const auto& known = uids_[box.name];
  std::vector<int> available;
  for (const auto& [id, u] : known) available.push_back(id);
  const std::string keyword = Chance(0.7) ? "$Forwarded" : "$Label1";
  for (const int id : Targets(available, box, n)) {
    // Set when not set yet, else taken away: every STORE changes the message.
    const bool on = keywords_.insert({id, keyword}).second;
    if (!on) keywords_.erase({id, keyword});
    for (UID uid : known.at(id)) {
      server_->StoreKeyword(box.name, uid, keyword, on);
      ++keywordStores_;
      Note(fmt::format("server STORE id={} mailbox={} uid={} {}FLAGS {} (keyword)", id, box.name,
                       uid, on ? '+' : '-', keyword));
    }
  }
}

int Loop::Change(int round, bool running, bool burst) {
  const Box& box = Chance(0.8) ? boxes_[0] : boxes_[1];
  const int n = burst ? std::uniform_int_distribution<int>(10, 80)(rng_) : 1;
  const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
  // Four fifths change messages or flags; the rest change neither.
  if (r < 0.12) {
    NewLocalFiles(round, running, box, n);
  } else if (r < 0.4) {
    RenameLocal(round, running, box, n);
  } else if (r < 0.68) {
    StoreServer(round, running, box, n);
  } else if (r < 0.8) {
    AppendServer(round, running, box, n);
  } else if (r < 0.88) {
    MoveToCur(box, n);
  } else if (r < 0.93) {
    ChangeMode(box, n);
  } else {
    StoreKeyword(box, n);
  }
  (running ? changesRunning_ : changesDead_) += n;
  return n;
}

void Loop::Look(int round) {
  int extraS = 0, extraL = 0, missing = 0, reverted = 0, cutS = 0, cutL = 0;
  std::set<int> unfinished;
  for (const InPlace& f : writing_) unfinished.insert(f.id);
  for (const Box& b : boxes_) {
    int unknownS = 0, unknownL = 0;
    const auto server = server_->Scan(b.name, &unknownS);
    const auto local = local_->Scan(b.name, &unknownL);
    auto& known = uids_[b.name];
    known.clear();
    for (const auto& [id, copies] : server) {
      for (const ServerCopy& c : copies) known[id].push_back(c.uid);
    }
    for (const auto& [id, e] : model_) {
      if (e.box != b.name) continue;
      Sightings& s = seen_[id];
      const auto sv = server.find(id);
      const auto lv = local.find(id);
      if (sv != server.end() && sv->second.size() > 1) {
        ++extraS;
        if (s.extraServer == 0) s.extraServer = round;
      }
      if (lv != local.end() && lv->second.size() > 1) {
        ++extraL;
        if (s.extraLocal == 0) s.extraLocal = round;
      }
      // A message once on a side that is no longer there.
      if (sv == server.end() && s.missingServer == 0 && seenOnServer_.contains(id)) {
        ++missing;
        s.missingServer = round;
      }
      if (lv == local.end() && s.missingLocal == 0 && seenLocally_.contains(id)) {
        ++missing;
        s.missingLocal = round;
      }
      if (sv != server.end()) seenOnServer_.insert(id);
      if (lv != local.end()) seenLocally_.insert(id);
      // The writer's own side never lags behind the model.
      bool own = false;
      if (sv != server.end()) {
        for (const ServerCopy& c : sv->second) own |= ((c.flags ^ e.flags) & kServerWriter) != 0;
      }
      if (lv != local.end()) {
        for (const LocalCopy& c : lv->second) own |= ((c.flags ^ e.flags) & kLocalWriter) != 0;
      }
      if (own && s.revertedOwn == 0) {
        ++reverted;
        s.revertedOwn = round;
      }
      // A file written out whose copy is not whole: for a while after its
      // last piece only the daemon's look at it again mends it.
      if (whole_.contains(id) && !unfinished.contains(id)) {
        if (sv != server.end() && !WholeCopies(id, &sv->second, nullptr) && s.cutServer == 0) {
          ++cutS;
          s.cutServer = round;
        }
        if (lv != local.end() && !WholeCopies(id, nullptr, &lv->second) && s.cutLocal == 0) {
          ++cutL;
          s.cutLocal = round;
        }
      }
    }
  }
  if (cutS + cutL > 0) {
    Note(fmt::format("after the kill: newly cut short (files written out) server={} local={}", cutS,
                     cutL));
  }
  if (extraS + extraL + missing + reverted > 0) {
    Note(
        fmt::format("after the kill: extra copies server={} local={}, newly missing={}, "
                    "newly reverted on the writer's side={}",
                    extraS, extraL, missing, reverted));
  }
}

void Loop::Round(int round) {
  // When to kill: at a random moment of the first second, at a random moment
  // while the start's synchronisation works (after a random number of its log
  // lines, which grows with the changes waiting for it), or later, up to four
  // seconds after the start.
  enum class Kill { kFirstSecond, kAtWork, kLater, kInDownloads };
  const double mode = std::uniform_real_distribution<double>(0, 1)(rng_);
  Kill kill = mode < 0.3 ? Kill::kFirstSecond : mode < 0.7 ? Kill::kAtWork : Kill::kLater;
  // How: SIGKILL, or the orderly stop; a third of those while a hundred new
  // server messages come down, after a random number of their fetches.
  const int sig = Chance(0.3) ? SIGTERM : SIGKILL;
  const int atFetch = std::uniform_int_distribution<int>(1, 99)(rng_);
  if (sig == SIGTERM && Chance(1.0 / 3)) {
    kill = Kill::kInDownloads;
    AppendServer(round, false, boxes_[0], 100);
    changesDead_ += 100;
    waiting_ += 100;
    FlushRound(nullptr, fmt::format("round {}: a hundred server messages before the start", round));
  }
  const int runMs = kill == Kill::kLater ? std::uniform_int_distribution<int>(1000, 4000)(rng_)
                                         : std::uniform_int_distribution<int>(0, 999)(rng_);
  const std::size_t atLine = std::uniform_int_distribution<std::size_t>(0, 3 * waiting_ + 20)(rng_);
  // Changes while it runs: none to two, and now and then a burst.
  std::vector<std::pair<int, bool>> at;
  if (kill != Kill::kAtWork && kill != Kill::kInDownloads) {
    at.resize(std::uniform_int_distribution<std::size_t>(0, 2)(rng_), {0, false});
    if (Chance(0.25)) at.emplace_back(0, true);
  }
  for (auto& [t, burst] : at) {
    t = std::uniform_int_distribution<int>(0, std::max(0, runMs - 1))(rng_);
  }
  std::sort(at.begin(), at.end());

  std::string header;
  {
    VellmoorProcess p(setup_, {"-v"});
    const auto started = Clock::now();
    running = p.pid();
    current_ = &p;
    for (const auto& [t, burst] : at) {
      SleepUntil(started + std::chrono::milliseconds(t));
      Change(round, true, burst);
    }
    if (kill == Kill::kAtWork) {
      // Watched closely: the kill comes well within a millisecond of the line.
      const auto deadline = started + std::chrono::milliseconds(runMs + 1000);
      auto until = [&](const std::function<bool()>& cond) {
        while (!cond() && Clock::now() < deadline && !p.Exited()) {
          WriteDue();
          std::this_thread::sleep_for(100us);
        }
      };
      until([&] { return p.Count("INF Starting sync") > 0; });
      const std::size_t from = p.LineCount();
      until([&] { return p.LineCount() >= from + atLine; });
    } else if (kill == Kill::kInDownloads) {
      const auto deadline = started + 30s;
      while (p.Count("DBG fetching message") < atFetch && Clock::now() < deadline && !p.Exited()) {
        WriteDue();
        std::this_thread::sleep_for(100us);
      }
    } else {
      SleepUntil(started + std::chrono::milliseconds(runMs));
    }
    if (p.Exited()) {
      const auto status = p.Wait(1s);
      const std::string what = fmt::format(
          "round {}: the daemon ended by itself before {} ms, "
          "exit status {}",
          round, runMs, status.value_or(-1));
      endedByItself_.push_back(what);
      fmt::print("finding: {}\n", what);
      Note(what);
    } else {
      const auto killAt = Clock::now();
      const bool inSync = p.Count("INF Starting sync") > p.Count("INF Sync completed");
      p.Signal(sig);
      const auto status = p.Wait(30s);
      // The orderly stop ends with status 0: no account had failed.
      if (status != (sig == SIGKILL ? 128 + SIGKILL : 0)) {
        const std::string what =
            fmt::format("round {}: the daemon ended with status {} after {}", round,
                        status.value_or(-1), sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        endedByItself_.push_back(what);
        fmt::print("finding: {}\n", what);
      }
      const double ms = std::chrono::duration<double, std::milli>(killAt - started).count();
      ++killed_;
      if (ms < 1000) ++killedEarly_;
      if (inSync) ++killedInSync_;
      if (sig == SIGTERM) ++terminated_;
      if (kill == Kill::kInDownloads) ++terminatedInDownloads_;
      header = fmt::format("round {} (seed {}): {} {:.0f} ms after the start{}", round, seed_,
                           sig == SIGKILL ? "SIGKILL" : "SIGTERM", ms,
                           kill == Kill::kInDownloads
                               ? fmt::format(", after {} fetches", p.Count("DBG fetching message"))
                               : "");
    }
    // The files written in place that the stop fell between two pieces of.
    for (InPlace& f : writing_) {
      if (!std::exchange(f.acrossStop, true)) ++acrossStop_;
      if (f.restAtStop) {
        ++restWhileStopped_;
        WriteRest(f);
      }
    }
    std::erase_if(writing_, [](const InPlace& f) { return f.Done(); });
    current_ = nullptr;
    running = 0;
    for (const std::string& l : p.Lines()) {
      const std::size_t at = l.find("Finishing operations cut short");
      const std::size_t count = l.find(" count=");
      if (at != std::string::npos && count != std::string::npos) {
        ++startsFinishing_;
        finished_ += std::atoi(l.c_str() + count + 7);
      }
    }
    Look(round);
    FlushRound(&p, header.empty() ? fmt::format("round {} (seed {})", round, seed_) : header);
  }
  // Changes while it is stopped: one to six, or one to three bursts.
  const bool bursts = Chance(0.3);
  const int dead = std::uniform_int_distribution<int>(1, bursts ? 3 : 6)(rng_);
  waiting_ = 0;
  for (int i = 0; i < dead; ++i) {
    waiting_ += Change(round, false, bursts);
    WriteDue();
  }
  FlushRound(nullptr, fmt::format("round {}: changes while the daemon is stopped", round));
}

// Both sides hold the same messages with the same flags, and tmp is empty.
bool Loop::InAgreement() {
  if (!writing_.empty()) return false;
  for (const Box& b : boxes_) {
    int unknownS = 0, unknownL = 0;
    const auto server = server_->Scan(b.name, &unknownS);
    const auto local = local_->Scan(b.name, &unknownL);
    if (unknownS != unknownL || server.size() != local.size() || local_->TmpFiles(b.name) != 0) {
      return false;
    }
    for (const auto& [id, copies] : server) {
      const auto l = local.find(id);
      if (l == local.end() || l->second.size() != copies.size()) return false;
      if (whole_.contains(id) && !WholeCopies(id, &copies, &l->second)) return false;
      std::multiset<int> fs, fl;
      for (const ServerCopy& c : copies) fs.insert(c.flags);
      for (const LocalCopy& c : l->second) fl.insert(c.flags);
      if (fs != fl) return false;
    }
  }
  return true;
}

void Loop::Final() {
  VellmoorProcess p(setup_, {"-v"});
  running = p.pid();
  current_ = &p;
  // Until the two sides agree three seconds in a row; or, when they do not,
  // until the daemon has had nothing to say for 20 s.
  const auto deadline = Clock::now() + 10min;
  int inARow = 0;
  std::size_t lines = 0;
  auto quietSince = Clock::now();
  while (Clock::now() < deadline && !p.Exited()) {
    SleepUntil(Clock::now() + 1s);
    const bool started = p.Count("Sync completed") >= static_cast<int>(boxes_.size());
    inARow = started && InAgreement() ? inARow + 1 : 0;
    if (inARow == 3) break;
    if (p.LineCount() != lines) {
      lines = p.LineCount();
      quietSince = Clock::now();
    } else if (started && Clock::now() - quietSince > 20s) {
      break;
    }
  }
  for (InPlace& f : writing_) WriteRest(f);
  writing_.clear();
  agreed_ = inARow == 3;
  if (!agreed_) Note("no agreement of the two sides in the final run");
  if (p.Exited()) {
    const std::string what = fmt::format("final run: the daemon ended by itself, exit status {}",
                                         p.Wait(1s).value_or(-1));
    endedByItself_.push_back(what);
    fmt::print("finding: {}\n", what);
  } else {
    p.Signal(SIGTERM);
    const auto status = p.Wait(60s);
    if (status != 0) {
      endedByItself_.push_back(
          fmt::format("final run: exit status {} after SIGTERM", status.value_or(-1)));
    }
  }
  current_ = nullptr;
  running = 0;
  FlushRound(&p, "final run");

  // The status repository as well: the round-trip check of every mailbox.
  OtherClient checker(account_.user);
  auto repo = setup_.Repository(account_);
  for (const Box& b : boxes_) {
    const ::testing::AssertionResult r =
        ::vellmoor::testing::CheckRoundTrip(checker.client(), account_.localPath, b.name, *repo);
    if (!r) roundTrip_ += b.name + ":\n" + r.message() + "\n";
  }
}

void Loop::Report() {
  int lostServer = 0, lostLocal = 0, lost = 0, extraServer = 0, extraLocal = 0, reverted = 0;
  int cutServer = 0, cutLocal = 0;
  int unknown = 0;
  // The first few of each kind.
  std::map<std::string, std::vector<std::string>> details;
  auto detail = [&](std::string line) {
    std::vector<std::string>& d = details[line.substr(0, line.find(':'))];
    if (d.size() < 12) d.push_back(std::move(line));
  };
  auto writeOf = [](const Write& w) {
    return w.round == 0 ? std::string("at the start")
                        : fmt::format("in round {} ({})", w.round,
                                      w.running ? "daemon running" : "daemon stopped");
  };
  for (const Box& b : boxes_) {
    int unknownS = 0, unknownL = 0;
    const auto server = server_->Scan(b.name, &unknownS);
    const auto local = local_->Scan(b.name, &unknownL);
    unknown += unknownS + unknownL;
    for (const auto& [id, c] : server) {
      if (!model_.contains(id) || model_[id].box != b.name) {
        ++unknown;
        detail(fmt::format("unknown: id {} on the server in {}, not a message of that mailbox", id,
                           b.name));
      }
    }
    for (const auto& [id, c] : local) {
      if (!model_.contains(id) || model_[id].box != b.name) {
        ++unknown;
        detail(
            fmt::format("unknown: id {} locally in {}, not a message of that mailbox", id, b.name));
      }
    }
    // The letters of every copy, "-" for none.
    auto serverLetters = [&](auto it) {
      std::vector<std::string> l;
      if (it != server.end()) {
        for (const ServerCopy& c : it->second) l.push_back(LettersOfBits(c.flags));
      }
      return l.empty() ? std::string("-") : fmt::format("\"{}\"", fmt::join(l, "\" \""));
    };
    auto localLetters = [&](auto it) {
      std::vector<std::string> l;
      if (it != local.end()) {
        for (const LocalCopy& c : it->second) l.push_back(c.letters);
      }
      return l.empty() ? std::string("-") : fmt::format("\"{}\"", fmt::join(l, "\" \""));
    };
    for (const auto& [id, e] : model_) {
      if (e.box != b.name) continue;
      const Sightings& s = seen_[id];
      const auto sv = server.find(id);
      const auto lv = local.find(id);
      const bool onServer = sv != server.end(), onLocal = lv != local.end();
      lostServer += !onServer;
      lostLocal += !onLocal;
      lost += !onServer || !onLocal;
      if (!onServer || !onLocal) {
        detail(
            fmt::format("lost: id {} in {} (made {}) missing {}{}; first seen missing after "
                        "round server={} local={}",
                        id, b.name, writeOf(e.made), onServer ? "" : "on the server ",
                        onLocal ? "" : "locally", s.missingServer, s.missingLocal));
      }
      // Of a file written in place only the whole copies count as the
      // message; the others are cut short.
      std::size_t wholeS = onServer ? sv->second.size() : 0;
      std::size_t wholeL = onLocal ? lv->second.size() : 0;
      if (const auto w = whole_.find(id); w != whole_.end()) {
        const std::string wire = Crlf(w->second);
        std::vector<std::size_t> cutS, cutL;
        if (onServer) {
          for (const ServerCopy& c : sv->second) {
            if (c.size != wire.size() || server_->Body(b.name, c.uid) != wire)
              cutS.push_back(c.size);
          }
        }
        if (onLocal) {
          for (const LocalCopy& c : lv->second) {
            if (!Local::Holds(c.path, w->second)) cutL.push_back(fs::file_size(c.path));
          }
        }
        wholeS -= cutS.size();
        wholeL -= cutL.size();
        cutServer += static_cast<int>(cutS.size());
        cutLocal += static_cast<int>(cutL.size());
        if (!cutS.empty() || !cutL.empty()) {
          detail(fmt::format(
              "cut short: id {} in {} (written in place {}, {} bytes, {} as uploaded): copies "
              "not whole of {} bytes on the server, of {} bytes locally; whole copies: server "
              "{}, local {}; first seen not whole after round server={} local={}",
              id, b.name, writeOf(e.made), w->second.size(), wire.size(),
              cutS.empty() ? "-" : fmt::format("{}", fmt::join(cutS, ", ")),
              cutL.empty() ? "-" : fmt::format("{}", fmt::join(cutL, ", ")), wholeS, wholeL,
              s.cutServer, s.cutLocal));
        }
      }
      if (wholeS > 1) {
        extraServer += static_cast<int>(wholeS) - 1;
        detail(
            fmt::format("extra copies: id {} in {} (made {}) {} times on the server; first "
                        "seen after round {}",
                        id, b.name, writeOf(e.made), wholeS, s.extraServer));
      }
      if (wholeL > 1) {
        extraLocal += static_cast<int>(wholeL) - 1;
        detail(
            fmt::format("extra copies: id {} in {} (made {}) {} files; first seen after "
                        "round {}",
                        id, b.name, writeOf(e.made), wholeL, s.extraLocal));
      }
      for (const FlagInfo& f : kFlags) {
        std::set<bool> values;
        if (onServer) {
          for (const ServerCopy& c : sv->second) values.insert((c.flags & f.bit) != 0);
        }
        if (onLocal) {
          for (const LocalCopy& c : lv->second) values.insert((c.flags & f.bit) != 0);
        }
        const bool want = (e.flags & f.bit) != 0;
        if (values.contains(!want)) {
          ++reverted;
          const auto w = e.lastWrite.find(f.bit);
          detail(fmt::format(
              "reverted: id {} in {} flag {} should be {} (last set {}); server {}, local {}; "
              "first differing on the writer's side after round {}",
              id, b.name, f.imap, want ? "set" : "clear",
              writeOf(w != e.lastWrite.end() ? w->second : Write{}), serverLetters(sv),
              localLetters(lv), s.revertedOwn));
        }
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  fmt::print("seed {}\n", seed_);
  fmt::print(
      "stops: {} ({} SIGKILL, {} SIGTERM of which {} while a hundred new messages came down; {} "
      "within the first second after a start, {} during a sync task)\n",
      killed_, killed_ - terminated_, terminated_, terminatedInDownloads_, killedEarly_,
      killedInSync_);
  fmt::print("starts that finished operations cut short: {} ({} operations)\n", startsFinishing_,
             finished_);
  fmt::print("changes: {} while the daemon ran, {} while it was stopped; messages: {}\n",
             changesRunning_, changesDead_, model_.size());
  fmt::print(
      "mail-client changes: {} moves new->cur ({} given up), {} mode changes, {} keyword "
      "stores\n",
      movesToCur_, movesGivenUp_, modeChanges_, keywordStores_);
  fmt::print(
      "files written in place: {} in {} pieces; a stop between two pieces of {}, whose rest was "
      "written at once while the daemon was stopped for {}\n",
      inPlace_, pieces_, acrossStop_, restWhileStopped_);
  fmt::print("lost: {} (missing on the server {}, missing locally {})\n", lost, lostServer,
             lostLocal);
  fmt::print("extra copies: server {}, local {}\n", extraServer, extraLocal);
  fmt::print("cut short: server {}, local {}\n", cutServer, cutLocal);
  fmt::print("reverted changes: {}\n", reverted);
  if (unknown > 0) fmt::print("messages of unknown content or in the wrong mailbox: {}\n", unknown);
  for (const std::string& e : endedByItself_) fmt::print("daemon ended by itself: {}\n", e);
  if (!agreed_) fmt::print("the final run did not bring the two sides into agreement\n");
  if (!roundTrip_.empty()) {
    fmt::print("round-trip check (server, folders, status) failed:\n{}\n",
               roundTrip_.substr(0, 4000));
  }
  for (const auto& [kind, lines] : details) {
    for (const std::string& d : lines) fmt::print("  {}\n", d);
  }
  fmt::print("total time: {:.0f} s\nlog: {}\n", secs, logPath_);
  std::fflush(stdout);
  failed_ = lost + extraServer + extraLocal + cutServer + cutLocal + reverted + unknown > 0 ||
            !endedByItself_.empty() || !agreed_ || !roundTrip_.empty();
}

int Loop::Run() {
  fmt::print("killloop_bench: {} stops, seed {}\nlog: {}\n", kills_, seed_, logPath_);
  std::fflush(stdout);
  Seed();
  Look(0);
  fmt::print("seeded: {} messages\n", model_.size());
  std::fflush(stdout);
  for (int round = 1; killed_ < kills_; ++round) {
    Round(round);
    if (round % 25 == 0) {
      fmt::print("{} stops, {:.0f} s\n", killed_,
                 std::chrono::duration<double>(Clock::now() - start_).count());
      std::fflush(stdout);
    }
    if (round > 2 * kills_ + 10) break;  // the daemon keeps ending by itself
  }
  Final();
  Report();
  return failed_ ? 1 : 0;
}

}  // namespace
}  // namespace vellmoor::daemon::testing

int main(int argc, char** argv) {
  // The executable lies at the top of the build directory, one above bench/.
  vellmoor::testing::FindBuildDirFromBench();
  int kills = argc > 1 ? std::atoi(argv[1]) : 300;
  if (kills <= 0) kills = 300;
  const std::uint64_t seed =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}() & 0xffffffffu;
  ::signal(SIGINT, vellmoor::daemon::testing::OnStop);
  ::signal(SIGTERM, vellmoor::daemon::testing::OnStop);
  try {
    vellmoor::daemon::testing::Loop loop(kills, seed);
    return loop.Run();
  } catch (const vellmoor::daemon::testing::Fatal& f) {
    std::fprintf(stderr, "killloop_bench: %s\n", f.what.c_str());
    return 2;
  }
}
