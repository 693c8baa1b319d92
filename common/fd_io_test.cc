// Whole writes and reads: short writes into a full pipe, end of file, the size limit, errors.
#include "fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "unique_fd.h"

namespace kvn3 {
namespace {

struct pipe_t {
    unique_fd read_end, write_end;
    pipe_t() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

TEST(WriteAll, GoesOnAfterShortWritesIntoAFullPipe) {
    pipe_t p;
    // A pipe of one page takes a write of more than a page only in parts.
    ASSERT_GT(::fcntl(p.write_end.get(), F_SETPIPE_SZ, 4096), 0);
    std::string data(size_t{256} * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::string received;
    std::thread reader([&] { EXPECT_EQ(read_all(p.read_end.get(), &received, data.size()), 0); });
    EXPECT_EQ(write_all(p.write_end.get(), data), 0);
    p.write_end.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

TEST(WriteAll, ReportsTheErrorOfTheFailingWrite) {
    pipe_t p;
    p.read_end.reset();
    // Nobody reads: EPIPE (SIGPIPE is ignored for the test).
    sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(p.write_end.get(), "x"), -EPIPE);
    ::signal(SIGPIPE, old);
    EXPECT_EQ(write_all(-1, "x"), -EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);
}

TEST(WriteAll, FullNonBlockingPipeIsAnError) {
    pipe_t p;
    ASSERT_EQ(::fcntl(p.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    ASSERT_GT(::fcntl(p.write_end.get(), F_SETPIPE_SZ, 4096), 0);
    EXPECT_EQ(write_all(p.write_end.get(), std::string(size_t{64} * 1024, 'a')), -EAGAIN);
}

TEST(ReadAll, AppendsUpToTheLimit) {
    pipe_t p;
    ASSERT_EQ(write_all(p.write_end.get(), "0123456789"), 0);
    p.write_end.reset();
    std::string text = "old:";
    EXPECT_EQ(read_all(p.read_end.get(), &text, 14), 0);
    EXPECT_EQ(text, "old:0123456789");

    pipe_t q;
    ASSERT_EQ(write_all(q.write_end.get(), "0123456789"), 0);
    q.write_end.reset();
    std::string small;
    EXPECT_EQ(read_all(q.read_end.get(), &small, 9), -EFBIG);
    EXPECT_EQ(read_all(-1, &small, 9), -EBADF);
}

}  // namespace
}  // namespace kvn3
