// One handle shared by as many tasks as a synchronisation runs at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "src/maildir/maildir.h"
#include "tests/maildir/fixture.h"
#include "tests/support/fault_env.h"

namespace vellmoor::maildir {
namespace {

// 32 tasks; every fourth one (i % 4 == 3) deletes its message, so 24 remain at the end.
constexpr int kTasks = 32;

class ConcurrencyTest : public testing::TempRootTest {};

// Each task runs a whole message life cycle on the one Maildir: add, resolve, rename by adding a
// flag, resolve again, find by prefix, list and read, and a quarter of them then delete.
TEST_F(ConcurrencyTest, TasksShareOneHandle) {
  // Every call passes through a recording Env, which must be as safe to share.
  ::vellmoor::testing::FaultEnv env;
  Maildir md(root_, "INBOX", CapturingLogger(), &env);
  ASSERT_FALSE(md.EnsureExists());
  std::barrier start(kTasks);
  // One slot per task, so no two threads write the same string; an empty slot means the task
  // passed.
  std::vector<std::string> failures(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      auto fail = [&](std::string what) { failures[i] = std::move(what); };
      // The tasks are released together so that the Adds and renames really overlap.
      start.arrive_and_wait();
      const bool seen = i % 2 == 0;
      const std::string body = "message " + std::to_string(i);
      Result<std::string> name =
          md.Add(static_cast<UID>(i), seen ? flags::FlagList{"\\Seen"} : flags::FlagList{}, body);
      if (!name) return fail("Add: " + name.error().Message());
      Result<std::string> p = md.ResolveAbsPath(*name);
      if (!p) return fail("ResolveAbsPath: " + p.error().Message());
      Result<std::string> renamed = md.UpdateFlags(*p, {.ToAdd = {"\\Flagged"}});
      if (!renamed) return fail("UpdateFlags: " + renamed.error().Message());
      // The recorded name is stale now: the slow path must find the renamed file.
      Result<std::string> again = md.ResolveAbsPath(*name);
      // The path must end in the name UpdateFlags returned, not the one Add returned.
      if (!again || !again->ends_with("/" + *renamed)) return fail("stale ResolveAbsPath");
      Result<Maildir::Found> found = md.FindByPrefix(ExtractUniquePrefix(*name));
      if (!found || found->filename != *renamed) return fail("FindByPrefix");
      Result<Listing> listing = md.List();
      if (!listing || !listing->contains(*renamed)) return fail("List");
      Result<std::string> read = md.ReadFile(*again);
      if (!read || *read != body) return fail("ReadFile");
      if (i % 4 == 3) {
        if (Error err = md.Delete(*again)) return fail("Delete: " + err.Message());
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(failures[i], "") << "task " << i;

  Result<Listing> listing = md.List();
  ASSERT_TRUE(listing.has_value());
  // 32 − 32/4 = 24 messages survive.
  EXPECT_EQ(listing->size(), static_cast<std::size_t>(kTasks - kTasks / 4));
  std::set<UID> uids;
  for (const auto& [name, msg] : *listing) {
    const UID uid = *Maildir::ExtractTentativeUID(name);
    uids.insert(uid);
    // Even UIDs were added with \Seen, so both letters appear; odd ones carry only the added F.
    EXPECT_EQ(Maildir::formatFlags(msg.Flags), uid % 2 == 0 ? "FS" : "F") << name;
    EXPECT_NE(uid % 4, 3u);
  }
  // As many distinct UIDs as entries: no message was listed twice or lost to another task's name.
  EXPECT_EQ(uids.size(), listing->size());
  EXPECT_THAT(Names("INBOX/tmp"), ::testing::IsEmpty());
  // Each Add links once and each UpdateFlags renames once, including for the tasks that later
  // delete, giving 32 of each.
  EXPECT_EQ(env.Count(Op::kLink), kTasks);
  EXPECT_EQ(env.Count(Op::kRename), kTasks);
}

// Eight tasks name each of four boxes, and all of them share the parents Shared and Shared/deeper.
// Every EnsureExists must succeed although the tasks race to create the same directories.
TEST_F(ConcurrencyTest, EnsureExistsWithSharedParents) {
  std::barrier start(kTasks);
  std::vector<Error> errors(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      Maildir md(root_, "Shared/deeper/box" + std::to_string(i % 4), log::Logger());
      start.arrive_and_wait();
      errors[i] = md.EnsureExists();
    });
  }
  for (auto& t : tasks) t.join();
  for (const Error& err : errors) EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(Names("Shared/deeper"), ::testing::ElementsAre("box0", "box1", "box2", "box3"));
}

}  // namespace
}  // namespace vellmoor::maildir
