#include "vocabulary/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "stdout_capture.h"

namespace vorl {

namespace {

TEST(Log, InformationAndErrorLinesShareThePrefixOnStandardOutput) {
    StdoutCapture capture;
    log_message(VORL_LOG_INFO, "one %d\n", 1);
    log_message(VORL_LOG_ERROR, "two %s\n", "x");
    log_message(VORL_LOG_INFO | VORL_LOG_DEBUG_BIT, "three\n");
    log_message(VORL_LOG_INFO, "no newline");
    const std::string text = capture.text();
    const std::regex expected(
        R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d\] VORL\((\d+)\): one 1
\[.{19}\] VORL\(\1\): two x
\[.{19}\] VORL\(\1\): DEBUG - three
\[.{19}\] VORL\(\1\): no newline)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_NE(text.find("VORL(" + std::to_string(getpid()) + "): "), std::string::npos);
}

TEST(Log, TimestampIsNineteenCharacters) {
    char stamp[20];
    timestamp(stamp);
    EXPECT_EQ(strlen(stamp), 19u);
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d)")))
        << stamp;
}

// The threshold only grows during a run, so the cases run in this order in one test.
TEST(Debug, LinesUpToTheThresholdAreWritten) {
    ASSERT_EQ(log_debug_level(), 0);
    {
        StdoutCapture capture;
        VORL_DEBUG(0, "level zero\n");
        VORL_DEBUG(1, "level one\n");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"DEBUG: level zero"});
    }
    set_log_debug_level(1);
    set_log_debug_level(1);
    EXPECT_EQ(log_debug_level(), 2);
    {
        StdoutCapture capture;
        VORL_DEBUG(2, "level two\n");
        VORL_DEBUG(3, "level three\n");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"DEBUG: level two"});
    }
    StdoutCapture capture;
    log_debug(1, "a_rather_long_source_file_name.cc", "f", 7, 42, "x\n");
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex(R"(\[.{19} 42\] DEBUG a_rather_long_source->                   f:7   : x
)"))) << capture.text();
}

}  // namespace

namespace {

/// In a child of the death test: standard output on a file that JOURNAL_STREAM names, as the
/// service manager connects it; three lines, then the file is checked for their prefixes.
[[noreturn]] void log_to_the_journal_stream(const char *path) {
    // What the test runner wrote so far belongs to the old standard output.
    std::fflush(stdout);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::fstat(STDOUT_FILENO, &st) != 0) {
        std::_Exit(3);
    }
    const std::string named = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                              std::to_string(static_cast<unsigned long long>(st.st_ino));
    ::setenv("JOURNAL_STREAM", named.c_str(), 1);
    log_message(VORL_LOG_ERROR, "lost\n");
    log_message(VORL_LOG_INFO, "fine\n");
    log_message(VORL_LOG_INFO | VORL_LOG_DEBUG_BIT, "detail\n");
    std::fflush(stdout);
    std::_Exit(0);
}

TEST(Log, UnderTheServiceManagerLinesCarryTheirJournalPriority) {
    // A fresh process: the journal test is made once, at a process's first line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again up to the death test and must find the same file: its name
    // (with the parent's pid, so that two runs of the suite at once do not share it) is passed
    // down in the environment the child inherits.
    if (std::getenv("VORL_LOG_JOURNAL_TEST_OUT") == nullptr) {
        const std::string named =
            ::testing::TempDir() + "vorl_log_journal_test." + std::to_string(::getpid()) + ".out";
        ::setenv("VORL_LOG_JOURNAL_TEST_OUT", named.c_str(), 1);
    }
    const std::string path = std::getenv("VORL_LOG_JOURNAL_TEST_OUT");
    EXPECT_EXIT(log_to_the_journal_stream(path.c_str()), ::testing::ExitedWithCode(0), "");
    std::ifstream in(path);
    std::string error_line, info_line, debug_line;
    std::getline(in, error_line);
    std::getline(in, info_line);
    std::getline(in, debug_line);
    ::unlink(path.c_str());
    EXPECT_TRUE(std::regex_match(error_line, std::regex(R"(<3>\[.{19}\] VORL\(\d+\): lost)")))
        << error_line;
    EXPECT_TRUE(std::regex_match(info_line, std::regex(R"(<6>\[.{19}\] VORL\(\d+\): fine)")))
        << info_line;
    EXPECT_TRUE(
        std::regex_match(debug_line, std::regex(R"(<7>\[.{19}\] VORL\(\d+\): DEBUG - detail)")))
        << debug_line;
}

}  // namespace

}  // namespace vorl
