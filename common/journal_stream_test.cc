// Tests of the journal-stream test.
#include "journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "unique_fd.h"

namespace kvn3 {
namespace {

/// Sets JOURNAL_STREAM for one test and removes it afterwards.
class JournalStreamTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT ends the test early, so the variable does not leak into later tests
    // of the process.
    void TearDown() override { ::unsetenv("JOURNAL_STREAM"); }
};

TEST_F(JournalStreamTest, OnlyTheNamedStreamCounts) {
    unique_fd file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // A second open file with another inode: being open is not enough to count.
    unique_fd other(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file && other);
    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    const std::string named = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                              std::to_string(static_cast<unsigned long long>(st.st_ino));
    // Nothing in this test has set the variable yet, so even the right file is refused.
    EXPECT_FALSE(is_journal_stream(file.get()));
    ::setenv("JOURNAL_STREAM", named.c_str(), 1);
    EXPECT_TRUE(is_journal_stream(file.get()));
    EXPECT_FALSE(is_journal_stream(other.get()));
    // fstat fails on -1, which reads as false.
    EXPECT_FALSE(is_journal_stream(-1));
    // Each text breaks one parsing step: a character after the inode, no colon, no device digits,
    // nothing at all, no inode digits. The descriptor stays the right one, so the text alone
    // causes the refusal.
    for (const std::string &bad : {named + "x", named.substr(0, named.find(':')), ":" + named,
                                   std::string(""), std::string("1:")}) {
        ::setenv("JOURNAL_STREAM", bad.c_str(), 1);
        EXPECT_FALSE(is_journal_stream(file.get())) << bad;
    }
}

TEST(JournalPriority, PrefixesOfTheSyslogLevels) {
    EXPECT_STREQ(journal_priority_prefix(2), "<2>");
    EXPECT_STREQ(journal_priority_prefix(3), "<3>");
    EXPECT_STREQ(journal_priority_prefix(4), "<4>");
    EXPECT_STREQ(journal_priority_prefix(6), "<6>");
}

}  // namespace
}  // namespace kvn3
