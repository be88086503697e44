// Test support: makes the system refuse new threads, as when its limit on threads or processes
// is reached, so that tests can see what code does when a thread cannot be had.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace tapmill::common::testing {

// From now on every thread this process tries to start is refused with EAGAIN. It cannot be
// undone: call it in a forked child.
inline bool RefuseNewThreads() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

namespace refuse_internal {

// Whether the clone or clone3 call a notification stands for starts a thread (rather than a
// process). clone3 passes its flags in memory, which is read from the caller; when that fails the
// call counts as a thread.
inline bool StartsThread(const struct seccomp_notif& n) {
  if (n.data.nr == __NR_clone) return (n.data.args[0] & CLONE_THREAD) != 0;
  const std::string mem = "/proc/" + std::to_string(n.pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  uint64_t flags = 0;  // the first member of struct clone_args
  const ssize_t got = ::pread(fd, &flags, sizeof flags, static_cast<off_t>(n.data.args[0]));
  ::close(fd);
  return got != static_cast<ssize_t>(sizeof flags) || (flags & CLONE_THREAD) != 0;
}

// Answers every clone and clone3 of the process: the `nth` thread start is refused with EAGAIN,
// everything else goes on as if nothing had looked at it.
inline void Supervise(int listener, int nth) {
  int threads = 0;
  for (;;) {
    struct seccomp_notif req;
    std::memset(&req, 0, sizeof req);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    struct seccomp_notif_resp resp;
    std::memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    if (StartsThread(req) && ++threads == nth) {
      resp.error = -EAGAIN;
    } else {
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // ENOENT: the caller was interrupted or is gone; nothing is waiting for this answer.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
}

}  // namespace refuse_internal

// From now on the nth thread this process tries to start (counting from 1) is refused with
// EAGAIN, and every other thread or process starts as usual. It starts a thread of its own first,
// which answers the system's questions and is not counted. It cannot be undone: call it in a
// forked child.
inline bool RefuseNthNewThread(int nth) {
  std::promise<int> listener;
  std::future<int> got = listener.get_future();
  std::thread([got = std::move(got), nth]() mutable {
    const int fd = got.get();
    if (fd >= 0) refuse_internal::Supervise(fd, nth);
  }).detach();
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  long fd = -1;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    // Every thread of the process, the supervising one included, gets the filter.
    fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                   SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH,
                   &prog);
  }
  listener.set_value(static_cast<int>(fd));
  return fd >= 0;
}

}  // namespace tapmill::common::testing
