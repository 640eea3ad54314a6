/*
 * Helpers shared by the synchronisation tests, which drive a real Dovecot server, a maildir under
 * a temporary root and the status repository `repo_`. SyncTest::SetUp makes a fresh server user
 * and two connections: `conn_`, whose logger is the test log `logs_` and which every Syncer uses,
 * and `other_`, which plays another client for Append, Store, Expunge, Server and ServerState.
 * Folder, MakeSyncer and Sync build a new Syncer for each call, so state carries over between
 * calls only through `repo_`, the folder and the server. Dir, Put, Files, FileOf and Rename work
 * on the maildir files directly, and Rows and StoredModSeq read what the repository recorded.
 */
#include "tests/sync/fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "lib/sqlite/sqlite.h"

// posix_spawn takes the environment to pass on, so doveadm inherits the test process's own.
extern char** environ;

namespace vellmoor::sync::testing {

void ExecSQL(const std::string& db_path, const std::string& sql) {
  Result<sqlite::Database> db = sqlite::Database::Open(db_path, SQLITE_OPEN_READWRITE);
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT(db->Exec(sql), IsOk());
}

void Doveadm(const std::string& user, const std::vector<std::string>& args) {
  const std::string conf = Dovecot::Shared().BaseDir() + "/dovecot.conf";
  // doveadm -c <conf> <command> <sub-command> -u <user> <arguments>
  std::vector<std::string> full = {
      Dovecot::FindProgram("doveadm"), "-c", conf, args.at(0), args.at(1), "-u", user};
  // args[0] and args[1] are the command and sub-command, which go before "-u"; the rest follow the
  // user. For example, {"mailbox", "create", "X"} runs "doveadm -c <conf> mailbox create -u <user>
  // X". args.at throws if fewer than two are given.
  full.insert(full.end(), args.begin() + 2, args.end());
  std::vector<char*> c;
  // The argv pointers point into the strings of `full`, which therefore must stay unchanged until
  // the spawn returns.
  for (std::string& s : full) c.push_back(s.data());
  c.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so c[0] must be the full path that FindProgram returned.
  ASSERT_EQ(::posix_spawn(&pid, c[0], nullptr, nullptr, c.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Both a non-zero exit and a death by signal fail the test.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "doveadm " << args.at(0) << " " << args.at(1) << " failed";
}

void SyncFixture::SetUp() { ASSERT_THAT(repo_.Init(), IsOk()); }

void SyncFixture::TearDown() {
  // The log is printed only for a failed test, and only the lines since the last Clear.
  if (!HasFailure()) return;
  std::string out;
  for (const std::string& line : logs_.lines()) out += "  " + line + "\n";
  std::fprintf(stderr, "Log of the failed test (since the last Clear):\n%s", out.c_str());
}

void SyncTest::SetUp() {
  SyncFixture::SetUp();
  // Each test gets a new user, so its mailboxes start empty.
  user_ = Dovecot::Shared().NewUser(UserSettings());
  conn_ = Connect(logs_.logger());
  other_ = Connect();
  // Connect returns nullptr on failure; stopping here keeps later helpers from dereferencing it.
  ASSERT_TRUE(conn_ && other_);
  // Drops the connection's own log lines, so tests see only what they cause.
  logs_.Clear();
}

std::shared_ptr<imap::Client> SyncTest::Connect(log::Logger logger) {
  auto r = imap::Connect(scope_, Dovecot::Shared().PlainAddress(), user_, Dovecot::Password(),
                         false, std::nullopt, std::move(logger));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? *r : nullptr;
}

maildir::Maildir SyncFixture::Folder(const std::string& mailbox, maildir::Env* env) {
  // The logger is tagged with the mailbox; a failing EnsureExists is reported but the Maildir is
  // still returned.
  maildir::Maildir m(root_.path(), mailbox, logs_.logger().With({{"mailbox", mailbox}}), env);
  EXPECT_THAT(m.EnsureExists(), IsOk());
  return m;
}

Syncer SyncFixture::MakeSyncer(const std::string& mailbox, maildir::Env* env) {
  return New(conn_, Folder(mailbox, env), &repo_, mailbox,
             logs_.logger().With({{"mailbox", mailbox}}));
}

Error SyncFixture::Sync(bool local, bool remote, const std::vector<std::string>& paths,
                        std::optional<imap::MailboxStatus> remoteStatus,
                        const std::string& mailbox) {
  // No FaultEnv is passed, so this synchronisation runs against the real file system.
  return MakeSyncer(mailbox).Sync(scope_, paths, local, remote, remoteStatus);
}

UID SyncTest::Append(const std::string& body, const flags::FlagList& f,
                     const std::string& mailbox) {
  auto r = other_->AppendMessage(scope_, mailbox, f, body);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // UID 0 stands for a failed append.
  return r.value_or(0);
}

void SyncTest::Store(UID uid, const flags::FlagList& add, const flags::FlagList& remove,
                     const std::string& mailbox) {
  auto s = other_->SelectMailbox(scope_, mailbox, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_THAT(s->Handle->UpdateFlags(scope_, uid, add, remove), IsOk());
}

void SyncTest::Expunge(UID uid, const std::string& mailbox) {
  auto s = other_->SelectMailbox(scope_, mailbox, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_THAT(s->Handle->DeleteMessage(scope_, uid), IsOk());
}

std::map<UID, imap::Message> SyncTest::Server(const std::string& mailbox) {
  auto s = other_->SelectMailbox(scope_, mailbox, std::nullopt);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) return {};
  auto list = s->Handle->ListMessages(scope_);
  EXPECT_TRUE(list.has_value());
  // An empty map on any failure, so a test then fails on its size checks, not on a crash.
  return list.value_or(std::map<UID, imap::Message>{});
}

imap::SelectResult SyncTest::ServerState(const std::string& mailbox) {
  auto s = other_->SelectMailbox(scope_, mailbox, std::nullopt);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? s->Result : imap::SelectResult{};
}

std::string SyncFixture::Dir(const std::string& mailbox) const {
  return root_.path() + "/" + mailbox;
}

std::string SyncFixture::Put(const std::string& rel, const std::string& content,
                             const std::string& mailbox) {
  const std::filesystem::path p = Dir(mailbox) + "/" + rel;
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps the content's bytes, such as "\r\n", as given.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::vector<std::string> SyncFixture::Files(const std::string& mailbox) const {
  std::vector<std::string> out;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    // With an error code, a missing cur or new (renamed away, say) adds nothing instead of
    // throwing.
    for (const auto& e : std::filesystem::directory_iterator(Dir(mailbox) + "/" + sub, ec)) {
      out.push_back(std::string(sub) + "/" + e.path().filename().string());
    }
  }
  // Sorting gives a fixed order, with every cur entry before every new one.
  std::sort(out.begin(), out.end());
  return out;
}

std::string SyncFixture::FileOf(UID uid, const std::string& mailbox) const {
  // For UID 5 the hint ",U=5:" matches "new/1700.x,U=5:2,S" but not ",U=51:"; no match gives "",
  // and two matches fail the test and return the later one.
  const std::string hint = ",U=" + std::to_string(uid) + ":";
  std::string found;
  for (const std::string& f : Files(mailbox)) {
    if (f.find(hint) != std::string::npos) {
      EXPECT_EQ(found, "") << "two files for UID " << uid;
      found = f;
    }
  }
  return found;
}

void SyncFixture::Rename(const std::string& from_rel, const std::string& to_rel,
                         const std::string& mailbox) {
  std::filesystem::rename(Dir(mailbox) + "/" + from_rel, Dir(mailbox) + "/" + to_rel);
}

std::map<UID, status::MessageStatus> SyncFixture::Rows(const std::string& mailbox) {
  auto all = repo_.GetAllByMailbox(scope_, mailbox);
  EXPECT_TRUE(all.has_value());
  std::map<UID, status::MessageStatus> out;
  if (all) {
    for (const auto& [uid, row] : all->by_uid) out[uid] = *row;
  }
  return out;
}

std::uint64_t SyncFixture::StoredModSeq(const std::string& mailbox) {
  auto v = repo_.GetHighestModSeq(mailbox);
  EXPECT_TRUE(v.has_value());
  // 0 is returned when the stored value cannot be read.
  return v.value_or(0);
}

}  // namespace vellmoor::sync::testing
