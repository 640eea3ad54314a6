// One repository shared by many threads: statements run one after another,
// look-ups give up when their scope ends, everything else runs to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "lib/conc/scope.h"
#include "tests/status/fixture.h"

namespace vellmoor::status::testing {
namespace {

TEST_F(RepoTest, ManyThreadsShareOneRepository) {
  constexpr int kThreads = 32;
  constexpr int kMessages = 40;
  constexpr int kIncrements = 10;
  // Sets up the 'counter' mailbox before any thread reads its highest modseq.
  ASSERT_FALSE(repo_.EnsureUIDValidity("counter", 1));

  std::atomic<int> failures{0};
  // check reports to gtest and also counts, so the main thread can assert after joining that no
  // thread failed.
  auto check = [&](const Error& err, const char* what) {
    if (err) {
      ADD_FAILURE() << what << ": " << err.Message();
      ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share each of the four mailboxes, so writes to one mailbox interleave across
      // threads.
      std::string mailbox = "box" + std::to_string(t % 4);
      for (int i = 0; i < kMessages; ++i) {
        // t * 1000 + i keeps UIDs unique across threads because kMessages stays below 1000.
        UID uid = static_cast<UID>(t * 1000 + i);
        // The dot ends the unique prefix: "m10." is no prefix of "m100.".
        std::string name = "m" + std::to_string(uid) + ".host";
        check(repo_.Add(mailbox, uid, name, {}), "Add");
        check(repo_.UpdateFlags(mailbox, uid, name + ":2,S", {"\\Seen"}), "UpdateFlags");
        auto by_uid = repo_.GetByUID(bg_, mailbox, uid);
        if (!by_uid || !*by_uid || (*by_uid)->Filename != name + ":2,S") {
          ADD_FAILURE() << "GetByUID " << uid;
        }
        // Looking up the filename without its flag letters must still find the record renamed to
        // ':2,S'.
        auto by_name = repo_.GetByFilename(bg_, mailbox, name + ":2,");
        if (!by_name || !*by_name || (*by_name)->UID != uid) ADD_FAILURE() << "GetByFilename";
        if (i % 10 == 0) {
          check(ErrorOf(repo_.GetAllByMailbox(bg_, mailbox)), "GetAllByMailbox");
          check(ErrorOf(repo_.GetUIDs(bg_, mailbox)), "GetUIDs");
        }
        // uid + 500 is never added by any thread, since i stays below 40, so this removes a UID
        // that is absent and still expects success.
        if (i % 3 == 0) check(repo_.Remove(mailbox, uid + 500), "Remove");
      }
      // Compare-and-set increments: of writers that read the same value only
      // one succeeds, the others read again.
      for (int done = 0; done < kIncrements;) {
        auto current = repo_.GetHighestModSeq("counter");
        if (!current) {
          check(current.error(), "GetHighestModSeq");
          return;
        }
        // The third argument is the value just read; the write is expected to succeed only if the
        // stored modseq still equals it.
        Error err = repo_.SetHighestModSeq("counter", *current + 1, *current);
        if (!err) {
          ++done;
        } else if (err.Message().rfind("MODSEQ changed since read", 0) != 0) {
          check(err, "SetHighestModSeq");
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every add must survive with the Seen flag, and 32 × 10 = 320 confirms that no increment was
  // lost.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM messages"), std::to_string(kThreads * kMessages));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM messages WHERE flags = '\\Seen'"),
            std::to_string(kThreads * kMessages));
  EXPECT_EQ(*repo_.GetHighestModSeq("counter"), std::uint64_t{kThreads * kIncrements});
}

TEST_F(RepoTest, LookUpsEndWithTheirScope) {
  // A mailbox large enough that reading it takes a while, read by several
  // threads whose scopes end at random moments while writers keep writing.
  constexpr int kRows = 20000;
  std::vector<MessageStatus> records;
  for (int i = 1; i <= kRows; ++i) {
    records.push_back({static_cast<UID>(i), "f" + std::to_string(i) + ":2,S", {"\\Seen"}});
  }
  // 20,000 rows make reading 'big' slow enough for a cancellation to land in the middle of a read.
  ASSERT_FALSE(repo_.ResetMailbox("big", 1, records));

  std::atomic<int> completed{0}, cancelled{0};
  std::atomic<bool> stop_writers{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // Writers add to their own mailboxes with rising UIDs until all readers finish, keeping the
      // repository busy during every read.
      for (UID uid = 1; !stop_writers; ++uid) {
        Error err = repo_.Add("w" + std::to_string(w), uid, "x", {});
        if (err) {
          ADD_FAILURE() << "writer: " << err.Message();
          return;
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      for (int round = 0; round < 10; ++round) {
        // Each round gets a fresh child of the background scope, cancelled after a random delay of
        // up to 2999 µs by its own thread.
        conc::Scope scope = conc::Scope::Background().Child();
        std::thread canceller([&, delay = rng() % 3000] {
          std::this_thread::sleep_for(std::chrono::microseconds(delay));
          scope.Cancel();
        });
        Error err;
        // A cancel can hit while the query starts or while rows are read, so two texts are
        // accepted; the single-row lookup uses the same text for both.
        std::string query_text, rows_text = "error iterating rows: context canceled";
        switch (round % 3) {
          case 0: {
            auto all = repo_.GetAllByMailbox(scope, "big");
            if (all) {
              // A read that finishes despite the cancel must be complete, never partial.
              EXPECT_EQ(all->by_uid.size(), std::size_t{kRows});
            }
            err = ErrorOf(all);
            query_text = "failed to query messages: context canceled";
            break;
          }
          case 1: {
            auto uids = repo_.GetUIDs(scope, "big");
            if (uids) {
              EXPECT_EQ(uids->size(), std::size_t{kRows});
            }
            err = ErrorOf(uids);
            query_text = "failed to query UIDs: context canceled";
            break;
          }
          default: {
            auto one = repo_.GetByUID(scope, "big", 77);
            if (one) {
              EXPECT_NE(*one, std::nullopt);
            }
            err = ErrorOf(one);
            query_text = "failed to query message 77: context canceled";
            rows_text = query_text;
            break;
          }
        }
        // Joining before the checks ensures the canceller is done with scope before this round
        // ends and scope is destroyed.
        canceller.join();
        if (!err) {
          ++completed;
          continue;
        }
        ++cancelled;
        EXPECT_TRUE(Is(err, conc::ErrCanceled)) << err.Message();
        EXPECT_TRUE(err.Message() == query_text || err.Message() == rows_text) << err.Message();
      }
    });
  }
  for (auto& th : readers) th.join();
  stop_writers = true;
  for (auto& th : writers) th.join();
  // 8 readers × 10 rounds = 80, so every round ended either complete or cancelled.
  EXPECT_EQ(completed + cancelled, 80);

  // The connection is whole afterwards: nothing left waiting or half-read.
  auto all = repo_.GetAllByMailbox(bg_, "big");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->by_uid.size(), std::size_t{kRows});
  // A write after all this still succeeds, and Close is expected to return no error.
  ASSERT_FALSE(repo_.Add("big", kRows + 1, "y", {}));
  EXPECT_FALSE(repo_.Close());
}

}  // namespace
}  // namespace vellmoor::status::testing
