/*
 * Runs one command of command_table against one device through run_command_on_device and checks
 * what is left behind: the exit code, the failed_earlier mark, the descriptor and the text
 * written. The device is /dev/null, which opens on any host without a disc, or a path that cannot
 * be opened. Output is caught by a StdoutCapture that has to exist before the dispatch. The last
 * test needs no device and checks the texts of request_type_to_str.
 */
#include "cli/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>

#include "cli/run.h"
#include "stdout_capture.h"

namespace vorl {

namespace {

/// One device in the run-options record with a given command.
class Dispatcher : public ::testing::Test {
  protected:
    // Each call appends one more device and points current_device at the newest, so the checks
    // after a call concern that device alone. A value with no row in command_table would leave the
    // previous command in place.
    exit_t dispatch(const char *path, int32_t command_value) {
        append_disk_device(options_.devices, path);
        options_.current_device = &options_.devices.back();
        for (const st_command_t *row = command_table; row->name != nullptr; ++row) {
            if (row->value == command_value) {
                options_.command = row;
            }
        }
        return run_command_on_device(&options_);
    }

    /// Lowest descriptor number the next open would get.
    static int next_fd() {
        // POSIX hands out the lowest free descriptor, so equal answers before and after a dispatch
        // show that nothing stayed open: if 5 was free and the dispatch kept it, the second answer
        // would be 6.
        const int fd = open("/dev/null", O_RDONLY);
        close(fd);
        return fd;
    }

    run_t options_;
};

TEST_F(Dispatcher, CommandsNeedingNoReplySucceedOnAnOpenableDisc) {
    for (int32_t value :
         {cmd_test, cmd_inquiry, cmd_test_unit_ready, cmd_sense, cmd_check, cmd_chassis}) {
        StdoutCapture capture;
        const int before = next_fd();
        EXPECT_EQ(dispatch("/dev/null", value), e_ok) << value;
        EXPECT_EQ(options_.current_device->fd.get(), -1) << value;
        EXPECT_EQ(options_.current_device->failed_earlier, false) << value;
        EXPECT_EQ(next_fd(), before) << "descriptor left open by " << value;
    }
}

TEST_F(Dispatcher, Blk4kReturnsAllBitsSetAndMarksTheDeviceFailed) {
    StdoutCapture capture;
    const int before = next_fd();
    // The cast compares the code as a signed number, in which all bits set is -1.
    EXPECT_EQ(static_cast<int32_t>(dispatch("/dev/null", cmd_blk4k)), -1);
    EXPECT_EQ(options_.current_device->fd.get(), -1);
    EXPECT_EQ(options_.current_device->failed_earlier, true);
    EXPECT_EQ(next_fd(), before);
}

TEST_F(Dispatcher, CheckReturnsTheConfiguredCode) {
    // The same command returns e_ok in the first test, so a 7 here can come only from this
    // setting.
    options_.settings.check_return_code = 7;
    StdoutCapture capture;
    EXPECT_EQ(dispatch("/dev/null", cmd_check), 7);
}

TEST_F(Dispatcher, UnopenableDiscIsAnErrorAndIsMarkedFailed) {
    StdoutCapture capture;
    EXPECT_EQ(dispatch("/nonexistent/disc", cmd_test_unit_ready), e_error);
    EXPECT_EQ(options_.current_device->failed_earlier, true);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "LOG: Can't open /nonexistent/disc: No such file or directory"});
}

TEST_F(Dispatcher, VerboseRunReportsTimingResultAndSuccessFile) {
    options_.settings.verbose = 1;
    options_.state.success_fp.reset(tmpfile());
    options_.state.success_file = "ok-file";
    StdoutCapture capture;
    EXPECT_EQ(dispatch("/dev/null", cmd_test_unit_ready), e_ok);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "LOG: About to ioctl(\"/dev/null\", 8=MHIOCSCSI_TUR)");
    // The elapsed time differs from run to run, so this line is matched by pattern and the other
    // two exactly.
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(R"(LOG: Finished ioctl\(/dev/null, 8=MHIOCSCSI_TUR\) in \d+\.\d{6}s)")))
        << lines[1];
    EXPECT_EQ(lines[2], "LOG: ioctl(/dev/null, MHIOCSCSI_TUR, 0) = 0: OK");
    FILE *f = options_.state.success_fp.get();
    // The stream was last written to, so it is flushed and put back to its start before reading.
    // The 10 bytes are the nine of /dev/null and a newline.
    fflush(f);
    rewind(f);
    char text[64] = {};
    EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 10u);
    EXPECT_STREQ(text, "/dev/null\n");
}

TEST_F(Dispatcher, QuietRunWithoutVerboseWritesNothing) {
    options_.state.success_fp.reset(tmpfile());
    StdoutCapture capture;
    EXPECT_EQ(dispatch("/dev/null", cmd_test), e_ok);
    EXPECT_EQ(capture.text(), "");
    // ftell counts buffered bytes too, so 0 means that nothing was written to the success file.
    EXPECT_EQ(ftell(options_.state.success_fp.get()), 0);
}

TEST(RequestType, Texts) {
    EXPECT_STREQ(request_type_to_str(rt_unknown), "Unknown Type");
    EXPECT_STREQ(request_type_to_str(rt_scsi2), "SCSI-2");
    EXPECT_STREQ(request_type_to_str(rt_pgr3), "PGR3");
    EXPECT_STREQ(request_type_to_str(rt_scsi_query), "uSCSI");
    EXPECT_STREQ(request_type_to_str(static_cast<request_type_t>(4)), "UNKNOWN");
}

}  // namespace

}  // namespace vorl
