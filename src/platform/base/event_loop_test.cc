/*
 * In io_uring builds, checks the cap on ring sizes and the message given when the kernel refuses a
 * ring.
 */
#include "platform/base/event_loop.h"

#include <gtest/gtest.h>

#if defined(BOOST_ASIO_HAS_IO_URING)
#include <liburing.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>
#include <string>

namespace platform {
namespace {

TEST(EventLoop, RingsAreMadeSmallerThanAsioAsks) {
  io_uring ring;
  // This reaches the program's own definition, which takes the smaller of 16384 and 1024.
  ASSERT_EQ(io_uring_queue_init(16384, &ring, 0), 0);
  EXPECT_EQ(ring.sq.ring_entries, 1024u);
  io_uring_queue_exit(&ring);
  EXPECT_TRUE(CheckEventLoop());
}

// What a container's seccomp profile does: io_uring_setup fails with EPERM.
TEST(EventLoop, ASystemThatRefusesRingsIsNamed) {
  // An installed seccomp filter cannot be removed, so it is confined to a child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // When the system call number matches, the jump skips nothing and EPERM is returned; otherwise
    // it skips one statement and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without this flag the kernel denies the filter to an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(2);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(3);
    const Status checked = CheckEventLoop();
    if (checked) _exit(4);
    const std::string text = checked.error().text();
    const bool named = text.find("io_uring") != std::string::npos &&
                       text.find("Operation not permitted") != std::string::npos &&
                       text.find("-DTOVRANE_IO_URING=OFF") != std::string::npos;
    // Leaves without running the exit handlers inherited from the test process; each failing step
    // has its own code, 2 to 5.
    _exit(named ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform

#endif
