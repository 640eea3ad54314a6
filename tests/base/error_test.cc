/*
 * Exercises the error values: an empty Error means success and stays empty through Wrap and Join.
 * Wrapping puts context in front while Is, IsErrno and As still find the inner kind, and Result
 * holds either a value or a failure built with Fail.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/base/result.h"

namespace vellmoor {
namespace {

// Is matches this sentinel by its identity, not its text, as the NewError case below shows.
const Error kSentinel = Sentinel("message not found");

// A custom node type, so As can be shown to find it under a wrapper and to return null where it is
// absent.
class Mismatch : public ErrorNode {
 public:
  explicit Mismatch(int stored) : stored(stored) {}
  std::string Message() const override { return "mismatch"; }
  int stored;
};

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap(ok, "context"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, KindsSurviveWrapping) {
  // Each wrap puts its text in front, followed by a colon, so the outermost context reads first.
  Error e = Wrapf(Wrap(PathError("open", "/x", ENOENT), "failed to read"), "loading {}", 3);
  EXPECT_EQ(e.Message(), "loading 3: failed to read: open /x: no such file or directory");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
  EXPECT_TRUE(Is(e, ErrNotExist));  // ENOENT counts as "file does not exist"
  EXPECT_FALSE(Is(e, kSentinel));

  Error s = WithCause(fmt::format("{}: {}", kSentinel.Message(), 42), kSentinel);
  EXPECT_EQ(s.Message(), "message not found: 42");
  EXPECT_TRUE(Is(Wrap(s, "outer"), kSentinel));
  EXPECT_FALSE(Is(NewError("message not found"), kSentinel));  // same text, other kind

  Error typed = Wrap(MakeError<Mismatch>(5), "UIDValidity validation failed");
  ASSERT_NE(As<Mismatch>(typed), nullptr);
  EXPECT_EQ(As<Mismatch>(typed)->stored, 5);
  EXPECT_EQ(As<Mismatch>(s), nullptr);
}

TEST(ErrorTest, JoinKeepsEveryPart) {
  Error a = Errorf("account {}: {}", "a", "boom");
  Error b = Wrap(Errno(ETIMEDOUT), "account b");
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "account a: boom\naccount b: operation timed out");
  EXPECT_TRUE(IsErrno(j, ETIMEDOUT));
  EXPECT_TRUE(Is(j, a));
  // With only one non-empty part, Join returns that error's own node rather than a new one.
  EXPECT_EQ(Join({Error(), a}).node(), a.node());
}

TEST(ErrorTest, NetErrorWrapsItsCause) {
  Error e = MakeNetError("read", "tcp 127.0.0.1:1", Errno(ECONNRESET));
  EXPECT_EQ(e.Message(), "read tcp 127.0.0.1:1: connection reset by peer");
  EXPECT_NE(As<NetError>(Wrap(e, "fetch failed")), nullptr);
  EXPECT_TRUE(IsErrno(e, ECONNRESET));
}

TEST(ErrorTest, ResultCarriesValueOrFailure) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd: {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Message(), "odd: 3");
}

}  // namespace
}  // namespace vellmoor
