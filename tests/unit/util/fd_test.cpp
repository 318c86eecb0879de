#include "util/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace tunlab::util {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct PipeFds {
  int r = -1, w = -1;
  explicit PipeFds(int flags = 0) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | flags), 0);
    r = p[0];
    w = p[1];
  }
};

TEST(UniqueFd, ClosesOnceWhoeverOwnsItLast) {
  PipeFds p;
  {
    UniqueFd a(p.r);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(b.Get(), p.r);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(p.r));
    UniqueFd w(p.w);
    EXPECT_EQ(w.Release(), p.w);
    EXPECT_FALSE(w);
  }
  EXPECT_FALSE(isOpen(p.r));
  EXPECT_TRUE(isOpen(p.w));  // released, so still the caller's
  UniqueFd w(p.w);
  w.Reset();
  EXPECT_FALSE(isOpen(p.w));
}

TEST(UniqueFd, CloseReportsItsErrorOnlyOnce) {
  PipeFds p;
  ::close(p.w);
  UniqueFd r(p.r);
  EXPECT_EQ(r.Close(), 0);
  EXPECT_FALSE(r.Valid());
  EXPECT_EQ(r.Close(), 0);
  UniqueFd stale(p.r);  // the number is free now: close fails
  EXPECT_EQ(stale.Close(), EBADF);
}

TEST(WriteAll, WritesEverythingThroughShortWrites) {
  PipeFds p;
  ::fcntl(p.w, F_SETPIPE_SZ, 4096);  // many short writes for one call
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(p.r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  std::size_t written = 0;
  EXPECT_EQ(WriteAll(p.w, data, &written), 0);
  ::close(p.w);
  reader.join();
  ::close(p.r);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsTheFailingErrnoAndWhatWentOut) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    PipeFds p(O_NONBLOCK);
    const int cap = ::fcntl(p.w, F_SETPIPE_SZ, 4096);
    std::size_t written = 0;
    EXPECT_EQ(WriteAll(p.w, std::string(static_cast<std::size_t>(cap) + 10, 'y'), &written), EAGAIN);
    EXPECT_EQ(written, static_cast<std::size_t>(cap));
    ::close(p.r);
    EXPECT_EQ(WriteAll(p.w, "z", &written), EPIPE);
    EXPECT_EQ(written, 0u);
    ::close(p.w);
  }
  EXPECT_EQ(WriteAll(-1, "a"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

}  // namespace
}  // namespace tunlab::util
