// The synchroniser against a scripted server, for what Dovecot will not do on
// demand: a HIGHESTMODSEQ that goes backwards, a FETCH that fails for one UID,
// a body that does not come, a refused CREATE, an APPEND without APPENDUID, a
// flag change that lands between two commands.
#include "src/sync/young.h"
#include "tests/sync/scripted_fixture.h"

namespace vellmoor::sync::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST_F(ScriptedTest, ServerModSeqGoingBackwardsForcesAFullScan) {
  server_.Locked([](FakeStore& s) {
    s.Add("INBOX", Msg(1));
    s.Add("INBOX", Msg(2));
  });
  ASSERT_THAT(Sync(false, true), IsOk());
  const std::uint64_t stored = StoredModSeq();
  ASSERT_EQ(stored, 12u);
  server_.Locked([](FakeStore& s) {
    s.Add("INBOX", Msg(3));
    s.reported_modseq = 5;
  });
  logs_.Clear();

  ASSERT_THAT(Sync(false, true), IsOk());

  EXPECT_TRUE(
      logs_.Has("WRN Server reset MODSEQ? Forcing full scan mailbox=INBOX storedModSeq=12 "
                "serverHighestModSeq=5"));
  EXPECT_TRUE(logs_.Has("INF Performing full remote scan mailbox=INBOX"));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=1 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
  EXPECT_EQ(StoredModSeq(), 5u);  // the lower value is taken
}

// A full listing that holds fewer messages than the SELECT counted would
// delete the missing ones locally: a server that leaves some or all FETCH
// results out, or their UIDs, deletes nothing.
TEST_F(ScriptedTest, ListingShortOfTheSelectCountDeletesNothing) {
  const std::string cases[] = {
      "",                                // no results at all
      "* 1 FETCH (UID 1 FLAGS ())\r\n",  // two left out
      "* 1 FETCH (FLAGS ())\r\n* 2 FETCH (FLAGS ())\r\n* 3 FETCH (FLAGS ())\r\n",  // no UIDs
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    const std::string mailbox = "M" + std::to_string(&reply - cases);
    server_.Locked([&](FakeStore& s) {
      for (int i = 1; i <= 3; ++i) s.Add(mailbox, Msg(i));
    });
    ASSERT_THAT(Sync(false, true, mailbox), IsOk());
    ASSERT_THAT(Files(mailbox), SizeIs(3));
    // A HIGHESTMODSEQ lower than the stored one forces a full scan.
    server_.Locked([](FakeStore& s) { s.reported_modseq = 1; });
    server_.SetHook([&](const std::string& tag, const std::string& command, std::string* out) {
      if (!command.starts_with("UID FETCH 1:* ")) return false;
      *out = reply + tag + " OK done\r\n";
      return true;
    });

    Error err = Sync(false, true, mailbox);

    server_.SetHook(nullptr);
    server_.Locked([](FakeStore& s) { s.reported_modseq.reset(); });
    EXPECT_THAT(err, HasMessage(StartsWith("failed to scan remote: the server listed ")));
    EXPECT_THAT(err, HasMessage(HasSubstr("messages but reported 3 at SELECT")));
    EXPECT_THAT(Files(mailbox), SizeIs(3));
    EXPECT_THAT(Rows(mailbox), SizeIs(3));
  }
}

TEST_F(ScriptedTest, OneFailingFetchAmongManyLeavesModSeqForTheNextScan) {
  server_.Locked([](FakeStore& s) {
    for (int i = 1; i <= 20; ++i) s.Add("INBOX", Msg(i));
  });
  server_.SetHook([](const std::string& tag, const std::string& command, std::string* reply) {
    if (command != "UID FETCH 7 (UID FLAGS BODY.PEEK[])") return false;
    *reply = tag + " NO [SERVERBUG] Internal error\r\n";
    return true;
  });

  Error err = Sync(true, true);

  EXPECT_THAT(err, HasMessage("failed to scan remote: sync had 1 errors"));
  EXPECT_TRUE(
      logs_.Has("ERR Failed to download message mailbox=INBOX uid=7 error=\"failed to "
                "fetch message 7: fetch failed: NO [SERVERBUG] Internal error\""));
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=19 uploaded=0 "
                "flag_changes=0 deleted=0 errors=1"));
  EXPECT_THAT(Files(), SizeIs(19));
  EXPECT_EQ(StoredModSeq(), 0u);

  server_.SetHook(nullptr);
  logs_.Clear();
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=1 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
  EXPECT_THAT(Files(), SizeIs(20));
  EXPECT_EQ(StoredModSeq(), 30u);
}

TEST_F(ScriptedTest, FetchWithoutABodyStoresNothing) {
  struct Case {
    std::string reply;
    std::vector<std::string> errors;  // of the failed download: one of these
  };
  const Case cases[] = {
      {"* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[] NIL)\r\n",
       {"failed to fetch message 1: server sent no body for the message"}},
      // Without the body section asked for, the IMAP layer either takes the
      // result for the message without a body, or for no result at all.
      {"* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n",
       {"failed to fetch message 1: server sent no body for the message",
        "failed to fetch message 1: message not found: 1"}},
      // Part of the message only: a header, or a slice of the whole.
      {"* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[HEADER] {4}\r\nA: b)\r\n",
       {"failed to fetch message 1: server sent no body for the message"}},
      {"* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[]<0> {4}\r\nA: b)\r\n",
       {"failed to fetch message 1: server sent no body for the message"}},
  };
  for (const Case& c : cases) {
    const std::string& r = c.reply;
    SCOPED_TRACE(r);
    const std::string mailbox = "M" + std::to_string(&c - cases);
    server_.Locked([&](FakeStore& s) { s.Add(mailbox, Msg(1), {"\\Seen"}); });
    server_.SetHook([&](const std::string& tag, const std::string& command, std::string* reply) {
      if (command != "UID FETCH 1 (UID FLAGS BODY.PEEK[])") return false;
      *reply = r + tag + " OK done\r\n";
      return true;
    });
    logs_.Clear();

    Error err = Sync(false, true, mailbox);

    EXPECT_THAT(err, HasMessage("failed to scan remote: sync had 1 errors"));
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(), [&](const std::string& e) {
      return logs_.Has("ERR Failed to download message mailbox=" + mailbox + " uid=1 error=\"" + e +
                       "\"");
    }));
    EXPECT_THAT(Files(mailbox), IsEmpty());
    EXPECT_THAT(Rows(mailbox), IsEmpty());
  }
}

TEST_F(ScriptedTest, RefusedCreateKeepsBothFailures) {
  Put("cur/1700000000.d1:2,S", Msg(1), "Drafts");
  server_.SetHook([](const std::string& tag, const std::string& command, std::string* reply) {
    if (command != "CREATE Drafts") return false;
    *reply = tag + " NO [NOPERM] Permission denied\r\n";
    return true;
  });

  for (int attempt = 1; attempt <= 2; ++attempt) {
    Error err = Sync(true, false, "Drafts");
    EXPECT_THAT(err,
                HasMessage("failed to scan local: failed to sync local to remote: failed to select "
                           "mailbox: failed to select mailbox: failed to select mailbox Drafts: NO "
                           "[NONEXISTENT] Mailbox doesn't exist; also failed to create mailbox: "
                           "failed to create mailbox: NO [NOPERM] Permission denied"));
    EXPECT_TRUE(logs_.Has(
        "INF Could not select mailbox and have never seen it before. Creating it. mailbox=Drafts "
        "mailbox=Drafts"));
  }
  // Every local scan tries again; nothing was recorded meanwhile.
  std::vector<std::string> creates;
  for (const std::string& c : server_.Commands()) {
    if (c.starts_with("CREATE")) creates.push_back(c);
  }
  EXPECT_THAT(creates, SizeIs(2));
  EXPECT_FALSE(repo_.GetUIDValidity("Drafts").value().has_value());

  // A connection failure among the two stays recognisable: the worker
  // reconnects and runs the task again.
  server_.SetHook([](const std::string& tag, const std::string& command, std::string* reply) {
    if (command.starts_with("SELECT Drafts")) {
      *reply = tag + " NO [UNAVAILABLE] Try again later\r\n";
    } else if (command.starts_with("CREATE Drafts")) {
      *reply = tag + " NO [NOPERM] Permission denied\r\n";
    } else {
      return false;
    }
    return true;
  });
  Error err = Sync(true, false, "Drafts");
  EXPECT_THAT(err, HasMessage(HasSubstr("NO [UNAVAILABLE] Try again later; also failed to create "
                                        "mailbox: failed to create mailbox: NO [NOPERM]")));
  EXPECT_TRUE(imap::IsRetriableError(err));
}

TEST_F(ScriptedTest, AppendWithoutAppendUIDFindsTheUIDByContent) {
  server_.Locked([](FakeStore& s) {
    s.appenduid = false;
    s.Add("INBOX", Msg(0));  // already on the server, recorded by the first sync
  });
  ASSERT_THAT(Sync(true, true), IsOk());
  // Two files of the same content: each gets a message of its own.
  Put("cur/1700000000.a:2,S", Msg(1));
  Put("cur/1700000001.b:2,S", Msg(2, "\n"));  // compared after CRLF normalisation
  Put("new/1700000002.c", Msg(1));
  logs_.Clear();

  ASSERT_THAT(Sync(true, true), IsOk());

  EXPECT_EQ(logs_.Count("DBG Found appended message by content"), 3);
  auto rows = Rows();
  ASSERT_THAT(rows, SizeIs(4));
  EXPECT_FALSE(rows.contains(0));
  for (const auto& [uid, row] : rows) {
    const FakeMessage m = server_.Locked([&](FakeStore& s) { return *s.Find("INBOX", uid); });
    const std::string& body = m.body;
    // The same content twice, with other flags: each file has the message
    // with its own flags.
    EXPECT_EQ(std::set<std::string>(m.flags.begin(), m.flags.end()),
              std::set<std::string>(row.Flags.begin(), row.Flags.end()))
        << row.Filename;
    const std::string file =
        Dir() +
        (row.Filename.find(":2,") != std::string::npos && row.Filename.ends_with("S") ? "/cur/"
                                                                                      : "/new/") +
        row.Filename;
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(imap::NormalizeCRLF(content), body) << row.Filename;
  }

  // Recorded: nothing is uploaded again, nothing downloaded.
  logs_.Clear();
  ASSERT_THAT(Sync(true, true), IsOk());
  EXPECT_TRUE(
      logs_.Has("INF Sync changes applied mailbox=INBOX downloaded=0 uploaded=0 "
                "flag_changes=0 deleted=0 errors=0"));
  EXPECT_TRUE(logs_.Has("DBG Local folder unchanged since its last scan mailbox=INBOX count=4"));
  EXPECT_EQ(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages.size(); }), 4u);
}

// A server that names no UID and keeps the message in another form: found
// all the same, as the one message with the file's lines and more, or as the
// only new one; then nothing is uploaded or downloaded again. Also when the
// server shows the message only later (its view lags behind what it stored):
// the upload is known to have landed, the file is not uploaded again, and the
// remote scan that meets the message records it for the file instead of
// downloading it (in an incremental scan or a full one), with a flag another
// client set on it meanwhile. Afterwards the mailbox costs what any other
// does: the local scan of a sync with nothing to do ends at the folder's
// print.
TEST_F(ScriptedTest, AppendWithoutAppendUIDOfAnAlteredMessageStaysOneCopy) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> rewrite;
  };
  const Case cases[] = {
      {"a header added", [](std::string m) { return "X-Spam-Score: 0\r\n" + m; }},
      {"rewritten beyond recognition", [](std::string) { return Msg(99); }},
  };
  for (const Case& c : cases) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (late ? ", shown late" : ""));
      server_.Locked([&](FakeStore& s) {
        s = FakeStore();
        s.appenduid = false;
        s.rewrite_appended = c.rewrite;
        s.mailboxes["INBOX"];
      });
      server_.SetHook([&](const std::string&, const std::string& command, std::string*) {
        if (late && command.starts_with("APPEND")) {
          server_.Locked([](FakeStore& s) { s.unlisted.insert(s.mailboxes["INBOX"].uidnext); });
        }
        return false;
      });
      std::filesystem::remove_all(Dir());
      ExecSQL(repo_.databasePath(),
              "DELETE FROM messages; DELETE FROM mailbox_state; DELETE FROM metadata WHERE key "
              "LIKE 'folder%' OR key LIKE 'pending%'");
      Put("cur/1700000000.mine:2,S", Msg(1));
      logs_.Clear();

      for (int i = 0; i < 3; ++i) {
        Error err = Sync(true, true);
        if (late && i == 0) {
          EXPECT_THAT(err, HasMessage(HasSubstr("sync had 1 errors")));
          const bool full = &c != cases;  // a HIGHESTMODSEQ gone back forces a full scan
          server_.Locked([&](FakeStore& s) {
            s.unlisted.clear();
            FakeMessage& m = s.mailboxes["INBOX"].messages.back();
            m.flags.push_back("\\Flagged");
            m.modseq = ++s.modseq;
            if (full) s.reported_modseq = 1;
          });
        } else {
          ASSERT_THAT(err, IsOk()) << "sync " << i;
        }
      }
      logs_.Clear();
      ASSERT_THAT(Sync(true, true), IsOk());

      EXPECT_EQ(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages.size(); }),
                1u);
      EXPECT_THAT(Files(), ::testing::ElementsAre(late ? "cur/1700000000.mine:2,FS"
                                                       : "cur/1700000000.mine:2,S"));
      EXPECT_THAT(Rows(), SizeIs(1));
      // Nothing cut short is left; the file, written a moment ago, is still
      // to be looked at again.
      std::vector<status::PendingOp> pending = repo_.GetPending("INBOX").value();
      std::erase_if(pending, [](const status::PendingOp& op) {
        return op.kind == status::PendingOp::Kind::kCheck;
      });
      EXPECT_THAT(pending, IsEmpty());
      EXPECT_TRUE(logs_.Contains("DBG Local folder unchanged since its last scan"));
      EXPECT_FALSE(logs_.Contains("Finishing operations cut short"));
    }
  }
  server_.SetHook(nullptr);
}

TEST_F(ScriptedTest, AppendWithoutAppendUIDAndNoMatchFailsClearly) {
  server_.Locked([](FakeStore& s) {
    s.appenduid = false;
    s.mailboxes["INBOX"];
  });
  // The server keeps the message in another form than it was sent, and
  // another client's message arrives beside it: nothing tells the two apart.
  server_.SetHook([this](const std::string& tag, const std::string& command, std::string* reply) {
    if (command.starts_with("APPEND")) {
      server_.Locked([](FakeStore& s) { s.Add("INBOX", Msg(7)); });
      return false;
    }
    if (!command.ends_with("(UID FLAGS BODY.PEEK[])")) return false;
    const std::string uid = command.substr(10, command.find(' ', 10) - 10);
    *reply = "* 1 FETCH (UID " + uid + " FLAGS () BODY[] {5}\r\nother)\r\n" + tag + " OK done\r\n";
    return true;
  });
  Put("new/1700000000.lost", Msg(1));

  Error err = Sync(true, false);

  EXPECT_THAT(err, HasMessage("failed to scan local: failed to sync local to remote: sync had 1 "
                              "errors"));
  EXPECT_TRUE(
      logs_.Has("ERR Failed to upload message mailbox=INBOX filename=1700000000.lost "
                "error=\"failed to append message: server reported no UID for the "
                "appended message (no APPENDUID) and no new message with its content was "
                "found\""));
  EXPECT_THAT(Rows(), IsEmpty());  // never a row with UID 0

  // Stored all the same: the file is not uploaded again, and said so once.
  ASSERT_THAT(Sync(true, false), IsOk());
  ASSERT_THAT(Sync(true, false), IsOk());
  EXPECT_EQ(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages.size(); }),
            2u);
  EXPECT_EQ(logs_.Count("WRN Uploaded message not found on the server; it is not uploaded again"),
            1);
}

// A server that names no UID and keeps the message in another form: when
// its copy cannot be told (another client's message arrived beside it, or
// the server showed it late and another client expunged it), the file stays
// as it is, uploaded once, and a message that arrives later is never taken
// for its copy: it comes down like any other, at no extra cost.
TEST_F(ScriptedTest, StoredUploadNeverTakesALaterMessageForItsCopy) {
  struct Case {
    const char* what;
    // At the APPEND, on the server's thread with the store locked.
    std::function<void(FakeStore&)> atAppend;
    // Before the second synchronisation.
    std::function<void(FakeStore&)> after;
    std::size_t onServer;  // at the end
  };
  const Case cases[] = {
      {"another client's message beside it", [](FakeStore& s) { s.Add("INBOX", Msg(2)); },
       [](FakeStore&) {}, 3},
      {"shown late, and expunged by another client",
       [](FakeStore& s) { s.unlisted.insert(s.mailboxes["INBOX"].uidnext); },
       [](FakeStore& s) {
         s.unlisted.clear();
         FakeMailbox& mb = s.mailboxes["INBOX"];
         mb.expunged.emplace_back(mb.messages.back().uid, ++s.modseq);
         mb.messages.pop_back();
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Locked([](FakeStore& s) {
      s = FakeStore();
      s.appenduid = false;
      s.rewrite_appended = [](std::string) { return Msg(99); };
      s.mailboxes["INBOX"];
    });
    std::filesystem::remove_all(Dir());
    ExecSQL(repo_.databasePath(),
            "DELETE FROM messages; DELETE FROM mailbox_state; DELETE FROM metadata WHERE key "
            "LIKE 'folder%' OR key LIKE 'pending%'");
    ASSERT_THAT(Sync(true, true), IsOk());  // the mailbox is known
    server_.SetHook([&](const std::string&, const std::string& command, std::string*) {
      if (command.starts_with("APPEND")) server_.Locked(c.atAppend);
      return false;
    });
    Put("new/1700000000.mine", Msg(1));
    EXPECT_THAT(Sync(true, true), HasMessage(HasSubstr("sync had 1 errors")));
    server_.SetHook(nullptr);
    server_.Locked(c.after);
    ASSERT_THAT(Sync(true, true), IsOk());

    const UID later = server_.Locked([](FakeStore& s) { return s.Add("INBOX", Msg(3)); });
    const std::size_t sent = server_.Commands().size();
    ASSERT_THAT(Sync(true, true), IsOk());

    EXPECT_THAT(FileOf(later), Not(IsEmpty()));
    EXPECT_TRUE(Rows().contains(later));
    for (const auto& [uid, row] : Rows()) EXPECT_THAT(row.Filename, Not(StartsWith("1700000000.")));
    EXPECT_THAT(Files(), Contains("new/1700000000.mine"));
    EXPECT_EQ(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages.size(); }),
              c.onServer);
    const std::vector<std::string> commands = server_.Commands();
    EXPECT_THAT(std::vector<std::string>(commands.begin() + sent, commands.end()),
                Each(Not(HasSubstr("RFC822.SIZE"))));
  }
}

TEST_F(ScriptedTest, AppendUIDOfARecordedMessageTakesNoRowAndDeletesNothing) {
  UID first = 0;
  server_.Locked([&](FakeStore& s) { first = s.Add("INBOX", Msg(1), {"\\Seen"}); });
  ASSERT_THAT(Sync(true, true), IsOk());
  const auto before = Rows();
  ASSERT_THAT(before, SizeIs(1));
  // The server stores the new message under a new UID but names the old one.
  server_.Locked([&](FakeStore& s) { s.reported_appenduid = first; });
  Put("cur/1700000000.b:2,S", Msg(2));

  Error err = Sync(true, false);

  EXPECT_THAT(err, HasMessage(HasSubstr("sync had 1 errors")));
  EXPECT_TRUE(
      logs_.Contains("ERR Failed to upload message mailbox=INBOX filename=1700000000.b:2,S"));
  // The recorded message keeps its row, and nothing was deleted to undo.
  EXPECT_EQ(Rows().at(first).Filename, before.at(first).Filename);
  EXPECT_THAT(server_.Commands(), Each(Not(HasSubstr("UID STORE"))));
  EXPECT_EQ(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages.size(); }), 2u);
}

TEST_F(ScriptedTest, FailedUndoIsPartOfTheFailure) {
  server_.Locked([](FakeStore& s) { s.mailboxes["INBOX"]; });
  ExecSQL(repo_.databasePath(),
          "CREATE TRIGGER fail BEFORE INSERT ON messages "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  server_.SetHook([](const std::string& tag, const std::string& command, std::string* reply) {
    if (!command.starts_with("UID STORE")) return false;
    *reply = tag + " NO [SERVERBUG] Cannot store\r\n";
    return true;
  });
  Put("cur/1700000000.u:2,S", Msg(1));

  Error err = Sync(true, false);

  EXPECT_THAT(err, HasMessage("failed to scan local: failed to sync local to remote: sync had 1 "
                              "errors"));
  EXPECT_TRUE(logs_.Has(
      "ERR Failed to upload message mailbox=INBOX filename=1700000000.u:2,S error=\"failed to "
      "update status: failed to add message 1: injected failure; also failed to delete the "
      "appended message: failed to mark message as deleted: NO [SERVERBUG] Cannot store\""));
}

// Without a UIDVALIDITY the UIDs cannot be trusted from one session to the
// next: recording 0 would let a renumbered mailbox pass as the same one, and a
// value reported later would fail it forever.
TEST_F(ScriptedTest, SelectWithoutUIDValidityRecordsNothing) {
  server_.Locked([](FakeStore& s) { s.Add("INBOX", Msg(1)); });
  server_.SetHook([](const std::string& tag, const std::string& command, std::string* reply) {
    if (!command.starts_with("SELECT")) return false;
    *reply = "* 1 EXISTS\r\n* OK [HIGHESTMODSEQ 11] h\r\n" + tag + " OK [READ-WRITE] done\r\n";
    return true;
  });

  Error err = Sync(false, true);

  EXPECT_THAT(err, HasMessage("failed to scan remote: failed to select mailbox: failed to select "
                              "mailbox INBOX: the server reported no UIDVALIDITY"));
  auto validity = repo_.GetUIDValidity("INBOX");
  ASSERT_THAT(validity, IsOk());
  EXPECT_FALSE(validity->has_value());
  EXPECT_THAT(Files(), IsEmpty());
}

// A file still being written into new (copied there rather than delivered
// through tmp) or replaced while its upload was under way: the server's copy
// is not what the file holds, and once recorded it would never be sent again.
// No failure: the file is looked at again once it has been left alone.
TEST_F(ScriptedTest, FileChangedDuringItsUploadIsUploadedAgainLater) {
  server_.Locked([](FakeStore& s) { s.mailboxes["INBOX"]; });
  const std::string head = "Subject: growing\r\n\r\nfirst part\r\n";
  const std::string full = head + "second part\r\n";
  const std::string path = Put("new/1700000000.grow", head);
  server_.SetHook([&](const std::string&, const std::string& command, std::string*) {
    if (command.starts_with("APPEND")) {
      std::ofstream(path, std::ios::trunc | std::ios::binary) << full;
      server_.SetHook(nullptr);
    }
    return false;
  });

  const Syncer s = MakeSyncer();
  ASSERT_THAT(s.Sync(scope_, {}, true, false, std::nullopt), IsOk());

  EXPECT_TRUE(
      logs_.Has("INF File changed while it was uploaded; it is sent again once left alone "
                "mailbox=INBOX filename=1700000000.grow"));
  EXPECT_THAT(s.lookAgainAt(), ::testing::Optional(ModifiedAt(StampOf(path).value()) + kStill));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages; }),
              IsEmpty());

  // The next scan sends the file as it is now.
  ASSERT_THAT(Sync(true, false), IsOk());
  ASSERT_THAT(Rows(), SizeIs(1));
  EXPECT_EQ(server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages.at(0).body; }),
            full);
}

// As above, but the copy of the part cannot be deleted then: refused, or
// marked \Deleted and the connection lost before its expunge (a network that
// fails, a stop). The upload's note stays, so that the next synchronisation
// deletes that copy rather than download it as a message of its own, and
// sends the file whole, with the flag another client set on that copy
// meanwhile; never with the \Deleted of the deletion cut short, which would
// have the whole message deleted in turn.
TEST_F(ScriptedTest, CopyOfAChangedFileLeftOnTheServerIsDeletedByTheNextRun) {
  struct Case {
    const char* what;
    // Answers the command that deletes the copy, or lets the store do it.
    std::function<bool(const std::string& tag, const std::string& command, std::string* reply)> cut;
  };
  const std::vector<Case> cases = {
      {"the STORE refused",
       [](const std::string& tag, const std::string& command, std::string* reply) {
         if (!command.starts_with("UID STORE")) return false;
         *reply = tag + " NO not now\r\n";
         return true;
       }},
      {"the connection lost at the EXPUNGE",
       [&](const std::string&, const std::string& command, std::string*) {
         if (!command.starts_with("UID EXPUNGE")) return false;
         server_.Drop();
         return true;
       }},
  };
  const std::string head = "From: a@example.org\r\nSubject: growing\r\n\r\nfirst part\r\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string box = "Box" + std::to_string(i);
    server_.Locked([&](FakeStore& s) { s.mailboxes[box]; });
    Folder(box);
    ASSERT_THAT(Sync(true, true, box), IsOk());
    const std::string path = Put("new/1700000000.grow", head, box);
    bool deleting = false;
    server_.SetHook([&](const std::string& tag, const std::string& command, std::string* reply) {
      if (command.starts_with("APPEND")) {
        std::ofstream(path, std::ios::app | std::ios::binary) << "second part\r\n";
        return false;
      }
      deleting = deleting || command.find("\\Deleted") != std::string::npos;
      if (!deleting) return false;
      const bool answered = c.cut(tag, command, reply);
      if (answered) server_.SetHook(nullptr);
      return answered;
    });

    EXPECT_THAT(Sync(true, false, box), Not(IsOk()));
    const std::vector<status::PendingOp> pending = repo_.GetPending(box).value();
    ASSERT_THAT(pending, SizeIs(1));
    EXPECT_EQ(pending[0].kind, status::PendingOp::Kind::kUpload);
    EXPECT_THAT(Rows(box), IsEmpty());
    server_.Locked([&](FakeStore& s) {
      FakeMessage& m = s.mailboxes[box].messages.at(0);
      m.flags.push_back("\\Flagged");
      m.modseq = ++s.modseq;
    });
    if (conc::TrySelect(conc::OnRecv(conn_->Closed())) == 0) {
      auto r =
          imap::Connect(scope_, server_.Address(), "", "", false, std::nullopt, logs_.logger());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      conn_ = *r;
    }

    Modified(path, kLeftAlone);
    ASSERT_THAT(Sync(true, true, box), IsOk());
    const std::vector<FakeMessage> messages =
        server_.Locked([&](FakeStore& s) { return s.mailboxes[box].messages; });
    ASSERT_THAT(messages, SizeIs(1));
    EXPECT_EQ(messages[0].body, head + "second part\r\n");
    EXPECT_EQ(messages[0].flags, flags::FlagList{"\\Flagged"});
    EXPECT_THAT(Files(box), ::testing::ElementsAre("new/1700000000.grow:2,F"));
    EXPECT_THAT(repo_.GetPending(box).value(), IsEmpty());
  }
}

// Another client sets a flag on the copy of a file being replaced just
// between the look at the copy's flags and its deletion: the server refuses
// the deletion (UNCHANGEDSINCE), that flag is carried to the file too, and
// the whole file is sent with every flag the copy had.
TEST_F(ScriptedTest, FlagSetOnACopyWhileItIsReplacedIsCarriedOverToo) {
  const std::string head = "From: a@example.org\r\nSubject: growing\r\n\r\nfirst part\r\n";
  const std::string path = Put("new/1700000000.grow", head);
  ASSERT_THAT(Sync(true, false), IsOk());  // uploaded young, to be looked at again
  ASSERT_THAT(Rows(), SizeIs(1));
  const UID part = Rows().begin()->first;
  std::ofstream(path, std::ios::app | std::ios::binary) << "second part\r\n";
  Modified(path, kLeftAlone);
  auto set = [&](const char* flag) {
    server_.Locked([&](FakeStore& s) {
      FakeMessage* m = s.Find("INBOX", part);
      m->flags.push_back(flag);
      m->modseq = ++s.modseq;
    });
  };
  set("\\Seen");  // read in another client
  bool raced = false;
  server_.SetHook([&](const std::string&, const std::string& command, std::string*) {
    if (!raced && command.find("UNCHANGEDSINCE") != std::string::npos) {
      raced = true;
      set("\\Flagged");
    }
    return false;
  });

  ASSERT_THAT(Sync(true, false), IsOk());
  const std::vector<FakeMessage> messages =
      server_.Locked([](FakeStore& s) { return s.mailboxes["INBOX"].messages; });
  ASSERT_THAT(messages, SizeIs(1));
  EXPECT_NE(messages[0].uid, part);
  EXPECT_EQ(messages[0].body, head + "second part\r\n");
  EXPECT_TRUE(flags::SameSet(messages[0].flags, {"\\Flagged", "\\Seen"}));
  EXPECT_THAT(Files(), ::testing::ElementsAre("new/1700000000.grow:2,FS"));
  int conditional = 0;
  for (const std::string& c : server_.Commands()) {
    conditional += c.find("UNCHANGEDSINCE") != std::string::npos;
  }
  EXPECT_EQ(conditional, 2);
}

}  // namespace
}  // namespace vellmoor::sync::testing
