// Command words are found with or without their prefix, abbreviated, in any case.
#include "cli/command_words.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "stdout_capture.h"

namespace vorl {

namespace {

// Checks the word lookup against the real command table, and the prefix comparison directly. The
// parameterised cases pair a word with the expected row, or -1 or -2, while separate tests pin the
// ambiguity message and the letter folding.
struct LookupCase {
    const char *word;
    int32_t row;
};

class FindCommandRow : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindCommandRow, FindsTheRow) {
    StdoutCapture capture;
    EXPECT_EQ(find_command_row(command_table, GetParam().word, "MHIOC"), GetParam().row);
}

// Row numbers are positions in command_table, so reordering it breaks these cases. "status" gives
// -1 because matching starts right after "MHIOC", where "PGR3_STATUS" begins, not mid-name.
INSTANTIATE_TEST_SUITE_P(
    Words, FindCommandRow,
    ::testing::Values(LookupCase{"mhiocpgr3_status", 4}, LookupCase{"PGR3_STATUS", 4},
                      LookupCase{"pgr3_st", 4}, LookupCase{"MHIOCPGR3_RESERVE", 0},
                      LookupCase{"pgr3_res", 0}, LookupCase{"SCSI_T", 6},
                      LookupCase{"scsi_blk4k", 10}, LookupCase{"MHIOCSCSI_CH", -2},
                      LookupCase{"PGR3_RE", -2}, LookupCase{"pgr3_t", -2}, LookupCase{"status", -1},
                      LookupCase{"PGR3_STATUSX", -1}, LookupCase{"", -2}, LookupCase{"MHI", -2}),
    [](const ::testing::TestParamInfo<LookupCase> &param_info) {
        // The index keeps the names unique, and the empty word still yields "word_12_"; gtest
        // accepts only letters, digits and underscores here.
        std::string name = "word_" + std::to_string(param_info.index) + "_";
        for (const char *c = param_info.param.word; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(FindCommandRow, AmbiguityNamesTheSecondMatchThenTheFirst) {
    StdoutCapture capture;
    find_command_row(command_table, "PGR3_RE", "MHIOC");
    // Asserted, not expected: lines()[0] must not be read when nothing was logged.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "LOG: Ambiguous - PGR3_RE matches both MHIOCPGR3_RELEASE and MHIOCPGR3_RESERVE");
}

TEST(StartsWithIgnoringCase, ComparesWithoutRegardToCase) {
    EXPECT_TRUE(starts_with_ignoring_case("MHIOCPGR3_TEST", "mhioc"));
    EXPECT_TRUE(starts_with_ignoring_case("mhioc", "MHIOC"));
    EXPECT_TRUE(starts_with_ignoring_case("anything", ""));
    // The text ends before the candidate does, so the comparison stops at its terminator.
    EXPECT_FALSE(starts_with_ignoring_case("MHI", "MHIOC"));
    EXPECT_FALSE(starts_with_ignoring_case("MHIOD", "MHIOC"));
    // Only ASCII letters fold: '_' and '@' differ by the case bit but are not letters.
    EXPECT_FALSE(starts_with_ignoring_case("_", "@"));
}

}  // namespace

}  // namespace vorl
