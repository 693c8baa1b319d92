/*
 * Checks that firmware table files turn into fixed-width rows, and that the line reader and the
 * two string helpers below the loader handle their edge cases. The fixture points the global table
 * paths into a temporary directory; a test writes the files it needs, runs a load and compares the
 * rows and the captured standard output. Because those paths are shared by the whole process, they
 * are saved before a test and put back after it.
 */
#include "host/firmware.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/run.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

/// A private directory holding the six table files; file_paths point into it.
class FirmwareTables : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        // The copy must be taken before the first path is overwritten, or TearDown would restore a
        // temporary name.
        saved_ = file_paths;
        file_paths.scsi_reserve_blacklist = path(".SCSI_reserve_blacklist");
        file_paths.pgr3_blacklist = path(".PGR3_blacklist");
        file_paths.etc_pgr3_blacklist = path("PGR3.blacklist");
        file_paths.scsi_reserve_toxic = path(".SCSI_reserve_toxic");
        file_paths.pgr3_toxic = path(".PGR3_toxic");
        file_paths.etc_pgr3_toxic = path("PGR3.toxic");
    }
    // Runs before the fixture's members are destroyed, so the global paths never point at freed
    // strings from names_.
    void TearDown() override { file_paths = saved_; }
    // The pointer stays valid as long as names_ keeps the string; dir_ must be set before the
    // first call.
    const char *path(const std::string &name) {
        names_.push_back(dir_ + "/" + name);
        return names_.back().c_str();
    }
    TempDir temp_{"vorl-firmware-"};
    std::string dir_;
    // A list keeps its strings in place as more are added. A vector could move them while growing
    // and leave the earlier c_str() pointers dangling.
    std::list<std::string> names_;
    file_paths_t saved_;
    run_t options_;
};

// The files are written in a different order from the one expected in the table: the B2 row is
// written first but has to come last.
TEST_F(FirmwareTables, RowsAreFixedWidthAndInSourceOrder) {
    write_file(file_paths.pgr3_blacklist, "B2:P:R\n");
    write_file(file_paths.scsi_reserve_blacklist, "ABCD:DISK123:0006\nVENDORLONGER:P:REVISION\n");
    // The leading colon yields no empty vendor: the fields are ABC, X and 1, and the fourth one is
    // dropped.
    write_file(file_paths.etc_pgr3_toxic, ":ABC:X:1:extra\n");
    StdoutCapture capture;
    load_firmware_tables(options_.firmware_blacklist, options_.firmware_toxic,
                         options_.settings.quiet);
    ASSERT_EQ(options_.firmware_blacklist.size(), 3u);
    const firmware_row_t &first = options_.firmware_blacklist.front();
    EXPECT_EQ(first.vendor, "ABCD    ");
    EXPECT_EQ(first.product, "DISK123         ");
    EXPECT_EQ(first.revision, "0006");
    EXPECT_EQ(first.location, file_paths.scsi_reserve_blacklist);
    const firmware_row_t &second = *std::next(options_.firmware_blacklist.begin());
    EXPECT_EQ(second.vendor, "VENDORLO");
    EXPECT_EQ(second.revision, "REVI");
    EXPECT_EQ(options_.firmware_blacklist.back().vendor, "B2      ");
    ASSERT_EQ(options_.firmware_toxic.size(), 1u);
    EXPECT_EQ(options_.firmware_toxic.front().vendor, "ABC     ");
    EXPECT_EQ(options_.firmware_toxic.front().revision, "1   ");
    clear_firmware_tables(options_.firmware_blacklist, options_.firmware_toxic);
    EXPECT_TRUE(options_.firmware_blacklist.empty());
}

TEST_F(FirmwareTables, MalformedLinesAreReportedWithTheirLineNumbers) {
    write_file(file_paths.pgr3_toxic, "# c\n\n::::\nNOSEP\nONE:SEP\nABC::0001\n");
    StdoutCapture capture;
    load_firmware_table_file(options_.firmware_toxic, file_paths.pgr3_toxic, 0, "PGR3 blacklist",
                             options_.settings.quiet);
    const std::vector<std::string> expected = {
        "LOG: Missing separator ':' after vendor in firmware table line 3",
        "LOG: Missing separator ':' after product in firmware table line 4",
        "LOG: Missing revision after product in firmware table line 5",
        "LOG: Missing revision after product in firmware table line 6",
        "LOG: PGR3 blacklist loaded 0 in-built and 0 from '" + std::string(file_paths.pgr3_toxic) +
            "'.",
    };
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_TRUE(options_.firmware_toxic.empty());
}

// No table file is written here, so a missing one has to count as normal and leave standard output
// empty.
TEST_F(FirmwareTables, MissingFilesWriteOnlyDebugLines) {
    StdoutCapture capture;
    load_firmware_tables(options_.firmware_blacklist, options_.firmware_toxic,
                         options_.settings.quiet);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(FirmwareTables, ReadlineCutsLongLinesAt199Characters) {
    const std::string long_line(250, 'x');
    write_file(file_paths.pgr3_toxic, long_line + "\nnext\n" + std::string(199, 'y'));
    FILE *fp = fopen(file_paths.pgr3_toxic, "r");
    ASSERT_NE(fp, nullptr);
    // Room for 199 characters and the terminator.
    char buffer[200];
    StdoutCapture capture;
    EXPECT_EQ(read_table_line(fp, buffer, 200, 1, "f"), 199);
    EXPECT_EQ(std::string(buffer), long_line.substr(0, 199));
    // The other 51 of the 250 characters must be skipped, or this call would return them instead
    // of "next".
    EXPECT_EQ(read_table_line(fp, buffer, 200, 2, "f"), 4);
    EXPECT_STREQ(buffer, "next");
    // A cut line at the end of the input without a line feed is not used.
    EXPECT_EQ(read_table_line(fp, buffer, 200, 3, "f"), -1);
    EXPECT_EQ(read_table_line(fp, buffer, 200, 4, "f"), -1);
    fclose(fp);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "LOG: Warning - ridiculously long line in blacklist file 'f' at line 1, character 199");
}

// The result has exactly the given width: longer text loses its tail, shorter text gets trailing
// blanks.
TEST(FirmwareStrdup, CutsOrPadsToTheWidth) {
    EXPECT_EQ(fixed_width_field("ABCD", 8), "ABCD    ");
    EXPECT_EQ(fixed_width_field("ABCDEFGHIJ", 8), "ABCDEFGH");
    EXPECT_EQ(fixed_width_field("", 4), "    ");
    EXPECT_EQ(fixed_width_field("0006", 4), "0006");
}

TEST(Strlcpy, TerminatesAndReportsTheSourceLength) {
    // Filled with non-zero bytes so that a missing terminator would show.
    char buffer[4] = {'z', 'z', 'z', 'z'};
    // A result of 6 against a capacity of 3 characters tells the caller that the text was cut.
    EXPECT_EQ(copy_truncated(buffer, "abcdef", sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "abc");
    // With size 0 nothing may be written, not even a terminator, so "abc" survives.
    EXPECT_EQ(copy_truncated(buffer, "xyz", 0), 3u);
    EXPECT_STREQ(buffer, "abc");
}

}  // namespace

}  // namespace vorl
