// The assertion run's counters line and the descriptor it may go to.
#include "vocabulary/run_counts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "unique_fd.h"

namespace vorl {

namespace {

// Opens one descriptor of each kind and passes its number as text, so every case but the malformed
// numbers names a real or just closed descriptor.
TEST(RunCounts, OnlyAWritablePipeOrFileBeyondTheStandardDescriptorsIsUsed) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const unique_fd read_end(ends[0]), write_end(ends[1]);
    // O_TMPFILE makes a regular file without a name, which disappears when its descriptor is
    // closed.
    const unique_fd file(::open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    const unique_fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const unique_fd device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const unique_fd directory(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const unique_fd socket_a(pair[0]), socket_b(pair[1]);
    // Duplicates descriptor 0 to the first free number from 900 up; closing it again leaves a
    // well-formed number that names nothing open.
    const std::string closed = std::to_string(::fcntl(0, F_DUPFD_CLOEXEC, 900));
    ::close(std::stoi(closed));
    const struct {
        std::string value;
        int fd;
    } cases[] = {
        {std::to_string(write_end.get()), write_end.get()},
        {std::to_string(file.get()), file.get()},
        {std::to_string(read_end.get()), -1},  // the read end of the pipe
        {std::to_string(read_only.get()), -1},
        {std::to_string(device.get()), -1},  // neither pipe nor file
        {std::to_string(directory.get()), -1},
        {std::to_string(socket_a.get()), -1},
        {closed, -1},
        {"0", -1},
        {"1", -1},  // the run's standard output
        {"2", -1},
        {"", -1},
        {"-" + std::to_string(write_end.get()), -1},
        {std::to_string(write_end.get()) + " ", -1},
        {"0" + std::to_string(write_end.get()), write_end.get()},
        {"99999999999999999999", -1},
    };
    // A leading zero is accepted because the digits are simply accumulated, while a trailing blank
    // or a minus sign fails the digit test.
    for (const auto &c : cases) {
        EXPECT_EQ(run_counts_fd(c.value.c_str()), c.fd) << "'" << c.value << "'";
    }
    EXPECT_EQ(run_counts_fd(nullptr), -1);
}

TEST(RunCounts, TheLineGoesOutInOneWriteThatNeverWaits) {
    // The counters belong to the whole process, so counts left by earlier code must be cleared
    // first.
    reset_run_counts();
    count_discs_checked(3);
    count_reissue();
    count_reissue();
    EXPECT_EQ(run_counts_line(), "reissued=2 checked=3\n");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const unique_fd read_end(ends[0]), write_end(ends[1]);
    ::setenv(kRunCountsVariable, std::to_string(write_end.get()).c_str(), 1);
    report_run_counts();
    char buf[64] = {};
    // The line has 20 characters and a newline, 21 bytes; the rest of the zeroed buffer terminates
    // the string for the next check.
    ASSERT_EQ(::read(read_end.get(), buf, sizeof buf), 21);
    EXPECT_STREQ(buf, "reissued=2 checked=3\n");
    // A pipe nobody empties: the report returns at once, the pipe as full as before.
    ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    // Runs until a write fails because the pipe has no room; the write end must be non-blocking
    // for this loop to end.
    while (::write(write_end.get(), block.data(), block.size()) > 0) {
    }
    // Back to blocking mode, so that the report has to set O_NONBLOCK itself; if it did not, its
    // write would hang here.
    ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);
    report_run_counts();
    // The flag was cleared just before the report, so finding it set shows that the report did it.
    EXPECT_NE(::fcntl(write_end.get(), F_GETFL) & O_NONBLOCK, 0);
    ::unsetenv(kRunCountsVariable);
    reset_run_counts();
    EXPECT_EQ(run_counts_line(), "reissued=0 checked=0\n");
}

}  // namespace

}  // namespace vorl
