#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tapmill::common {
namespace {

const Error kSentinel = Error::New("sentinel");
const Error kOther = Error::New("sentinel");  // same text, different identity

struct Code {
  std::string code;
  std::string hint;
};

TEST(ErrorTest, DefaultIsNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(e.Causes().empty());
  EXPECT_EQ(e.Errno(), std::nullopt);
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(ErrorTest, ErrnoTextsReadAsGo) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOTEMPTY, "directory not empty"},
      {EPIPE, "broken pipe"},
      {ECONNREFUSED, "connection refused"},
      {EINVAL, "invalid argument"},
      {ENOSPC, "no space left on device"},
      {ESTALE, "stale NFS file handle"},
      {99999, "errno 99999"},
      {-3, "errno -3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
    Error e = Error::FromErrno(c.err);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(e.Errno(), c.err);
  }
  // Texts from the C library outside the fixed table are lower case too.
  const std::string t = ErrnoText(EKEYEXPIRED);
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(t[0] < 'A' || t[0] > 'Z') << t;
}

TEST(ErrorTest, PathErrorWrapsItsErrno) {
  Error e = Error::Path("open", "/p", ENOENT);
  EXPECT_EQ(e.Message(), "open /p: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(IsNotExist(e));
  Error wrapped = Errorf("settings: {}", e);
  EXPECT_EQ(wrapped.Message(), "settings: open /p: no such file or directory");
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_FALSE(IsNotExist(Error::Path("open", "/p", EACCES)));
  EXPECT_FALSE(IsNotExist(Error()));
  // ENOENT anywhere in a join counts, not only the first errno found.
  EXPECT_TRUE(IsNotExist(Error::Join({Error::FromErrno(EACCES), Error::FromErrno(ENOENT)})));
}

// IOCause strips the operation and path that a path or link error repeats, and leaves every other
// error whole: an errno wrapped by anything else keeps its context.
TEST(ErrorTest, IOCauseIsTheBareCauseOfAPathOrLinkError) {
  const Error link = Error::Link("rename", "/d/.tmp-1", "/d/f", EXDEV);
  EXPECT_EQ(link.Message(), "rename /d/.tmp-1 /d/f: invalid cross-device link");
  EXPECT_EQ(link.Errno(), EXDEV);
  const Error plain = Error::New("disk on fire");
  const Error errno_only = Errorf("sync: {}", Error::FromErrno(EIO));
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"path", Error::Path("open", "/d/.tmp-1", EACCES), "permission denied"},
      {"link", link, "invalid cross-device link"},
      {"wrapped path", Errorf("saving: {}", Error::Path("write", "/d/f", ENOSPC)), "no space left on device"},
      {"wrapped link", Errorf("saving: {}", link), "invalid cross-device link"},
      {"path before link", Error::Join({link, Error::Path("sync", "/d", EIO)}), "input/output error"},
      {"plain", plain, "disk on fire"},
      {"errno without a path", errno_only, "sync: input/output error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IOCause(c.err).Message(), c.want) << c.name;
  }
  EXPECT_EQ(IOCause(Error::Path("open", "/p", EACCES)).Errno(), EACCES);
  EXPECT_TRUE(IOCause(plain) == plain);
  EXPECT_TRUE(IOCause(Error()).ok());
}

TEST(ErrorTest, IsMatchesIdentityThroughWrappingAndJoining) {
  Error wrapped = Errorf("step {}: {}", 3, kSentinel);
  EXPECT_EQ(wrapped.Message(), "step 3: sentinel");
  Error deep = Errorf("outer: {}", Errorf("middle: {}", wrapped));
  Error joined = Error::Join({Error::New("a"), deep});

  EXPECT_TRUE(Is(kSentinel, kSentinel));
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_TRUE(Is(deep, kSentinel));
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, deep));
  EXPECT_FALSE(Is(joined, kOther));  // same message, other identity
  EXPECT_FALSE(Is(wrapped, Error::New("step 3: sentinel")));
  EXPECT_FALSE(Is(Error(), kSentinel));
  EXPECT_FALSE(Is(kSentinel, Error()));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ErrorTest, NewfPrintsWithoutWrapping) {
  Error e = Newf("bad value {}: {}", 7, kSentinel);
  EXPECT_EQ(e.Message(), "bad value 7: sentinel");
  EXPECT_FALSE(Is(e, kSentinel));
  EXPECT_TRUE(e.Causes().empty());
}

TEST(ErrorTest, ErrorfWrapsEveryErrorArgumentAndSkipsOkOnes) {
  Error a = Error::New("a"), b = Error::New("b");
  Error e = Errorf("{} then {} then {}", a, Error(), b);
  EXPECT_EQ(e.Message(), "a then <nil> then b");
  ASSERT_EQ(e.Causes().size(), 2u);
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
}

TEST(ErrorTest, JoinDropsOkErrors) {
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  Error j = Error::Join({Error::New("one"), Error(), Error::New("two")});
  EXPECT_EQ(j.Message(), "one\ntwo");
  EXPECT_EQ(j.Causes().size(), 2u);
}

TEST(ErrorTest, PayloadIsFoundThroughWrapping) {
  Error base = Errorf("rpc: {}", kSentinel);
  Error coded = base.WithPayload(Code{"NOT_FOUND", "check the id"});
  EXPECT_EQ(coded.Message(), base.Message());
  EXPECT_TRUE(Is(coded, kSentinel));
  EXPECT_TRUE(Is(coded, base));

  Error outer = Errorf("handler: {}", coded);
  const Code* c = As<Code>(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "NOT_FOUND");
  EXPECT_EQ(outer.Payload(), nullptr);  // only on the node that carries it
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<Code>(base), nullptr);
  EXPECT_TRUE(Error().WithPayload(1).ok());
}

TEST(ErrorTest, VeryDeepChainsDoNotOverflowTheStack) {
  Error e = Error::FromErrno(ENOENT);
  Error root = e;
  for (int i = 0; i < 100000; ++i) e = Error::Wrap("w", {e});
  EXPECT_TRUE(Is(e, root));
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(Is(e, kSentinel));
  // Release outermost first so that no destructor recurses through the whole chain.
  std::vector<Error> chain;
  while (!e.Causes().empty()) {
    Error next = e.Causes()[0];
    chain.push_back(std::move(e));
    e = std::move(next);
  }
  for (Error& link : chain) link = Error();
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().ok());
  Result<int> bad = kSentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kSentinel));
  EXPECT_EQ(bad.value_or(9), 9);
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s->size(), 1u);
  std::string moved = std::move(s).value();
  EXPECT_EQ(moved, "x");
}

}  // namespace
}  // namespace tapmill::common
