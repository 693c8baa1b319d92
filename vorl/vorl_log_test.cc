/*
 * Captures standard output while the logger runs, then checks the text: patterns where a time or
 * process id varies, exact lines elsewhere. The debug level is state shared by the whole process,
 * so the threshold cases depend on what was set before them.
 */
#include "vorl_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "stdout_capture.h"

namespace {

TEST(Log, InformationAndErrorLinesShareThePrefixOnStandardOutput) {
    StdoutCapture capture;
    vorl_log(VORL_LOG_INFO, "one %d\n", 1);
    vorl_log(VORL_LOG_ERROR, "two %s\n", "x");
    vorl_log(VORL_LOG_INFO | VORL_LOG_DEBUG_BIT, "three\n");
    vorl_log(VORL_LOG_INFO, "no newline");
    const std::string text = capture.text();
    // Group 1 takes the number from the first line and \1 demands the same one in the other three.
    const std::regex expected(
        R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d\] VORL\((\d+)\): one 1
\[.{19}\] VORL\(\1\): two x
\[.{19}\] VORL\(\1\): DEBUG - three
\[.{19}\] VORL\(\1\): no newline)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // The pattern accepts any repeated number; this ties it to the running process.
    EXPECT_NE(text.find("VORL(" + std::to_string(getpid()) + "): "), std::string::npos);
}

TEST(Log, TimestampIsNineteenCharacters) {
    // Nineteen characters plus the terminating null.
    char stamp[20];
    vorl_timestamp(stamp);
    EXPECT_EQ(strlen(stamp), 19u);
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d)")))
        << stamp;
}

// The threshold only grows during a run, so the cases run in this order in one test.
TEST(Debug, LinesUpToTheThresholdAreWritten) {
    ASSERT_EQ(vorl_get_debug_level(), 0);
    {
        StdoutCapture capture;
        VORL_DEBUG(0, "level zero\n");
        VORL_DEBUG(1, "level one\n");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"DEBUG: level zero"});
    }
    vorl_set_debug_level(1);
    vorl_set_debug_level(1);
    // Calls add up: 0 + 1 + 1 gives 2.
    EXPECT_EQ(vorl_get_debug_level(), 2);
    {
        StdoutCapture capture;
        VORL_DEBUG(2, "level two\n");
        VORL_DEBUG(3, "level three\n");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"DEBUG: level two"});
    }
    StdoutCapture capture;
    vorl_debug(1, "a_rather_long_source_file_name.cc", "f", 7, 42, "x\n");
    // The file name is cut to 20 characters before "->", and "f" is right-aligned to 20.
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex(R"(\[.{19} 42\] DEBUG a_rather_long_source->                   f:7   : x
)"))) << capture.text();
}

}  // namespace
