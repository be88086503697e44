#include "engines/internal/ipc/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tapmill::ipc {
namespace {

class ListenTest : public ::testing::Test {
 protected:
  ListenTest() {
    char tmpl[] = "/tmp/ipc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/engine.sock";
  }
  ~ListenTest() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ListenTest, ReplacesAStaleFileAndIsOpenToEveryone) {
  // A socket file left behind by an earlier run (here: a plain file in its place).
  FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  mode_t old = ::umask(077);
  auto l = Listen(path_);
  ::umask(old);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  int c = Connect();
  EXPECT_GE(c, 0);
  int s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(s, 0);
  ::close(c);
  ::close(s);
}

TEST_F(ListenTest, ClearsAnEmptyDirectoryButRefusesAFullOne) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  {
    auto l = Listen(path_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // Something inside: nothing is removed, and the error says why the path cannot be used.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  const std::string inner = path_ + "/keep";
  FILE* f = std::fopen(inner.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto l = Listen(path_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(),
            "listen unix " + path_ + ": cannot remove what is at the path: directory not empty");
  struct stat st{};
  EXPECT_EQ(::stat(inner.c_str(), &st), 0);
  ::unlink(inner.c_str());
  ::rmdir(path_.c_str());
}

TEST_F(ListenTest, FailureToListenIsReported) {
  auto l = Listen(dir_ + "/missing/engine.sock");
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().Message().find("no such file or directory"), std::string::npos) << l.error().Message();
  auto long_path = Listen("/tmp/" + std::string(200, 'x'));
  EXPECT_FALSE(long_path.ok());
}

TEST_F(ListenTest, CloseEndsABlockedAccept) {
  auto l = Listen(path_);
  ASSERT_TRUE(l.ok());
  int result = 0;
  std::thread acceptor([&] { result = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC); });
  l->Close();
  acceptor.join();
  EXPECT_LT(result, 0);
}

TEST_F(ListenTest, PeerPIDIsTheConnectingProcess) {
  auto l = Listen(path_);
  ASSERT_TRUE(l.ok());
  int go[2];  // the child stays connected until the parent closes its end
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    int fd = Connect();
    char b;
    ssize_t ignored = ::read(go[0], &b, 1);
    (void)ignored;
    ::_exit(fd >= 0 ? 0 : 1);
  }
  ::close(go[0]);
  int s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  EXPECT_EQ(PeerPID(s), child);
  ::close(s);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PeerPIDTest, OtherDescriptorsHaveNoPeer) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(PeerPID(p[0]), std::nullopt);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(PeerPID(-1), std::nullopt);

  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  struct sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(tcp, reinterpret_cast<struct sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(PeerPID(server), std::nullopt);
  ::close(server);
  ::close(client);
  ::close(tcp);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(PeerPID(pair[0]), ::getpid());  // a connected pair made here: the peer is this process
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tapmill::ipc
