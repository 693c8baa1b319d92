// The run function hands the exit status back to main instead of ending the process.
#include "cli/run_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/nvme_host_identity.h"
#include "program_run.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "vocabulary/paths.h"
#include "vocabulary/reservation_codes.h"

namespace vorl {

namespace {

/// Every fixed file of the run in a private, empty directory.
class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A kernel without the NVMe driver, whatever this machine's has (-n refuses then).
        saved_nvme_ = nvme_host_paths();
        nvme_host_paths().nvme_module = files_.path() + "/no_nvme_core";
    }
    void TearDown() override { nvme_host_paths() = saved_nvme_; }

    static process_end_t run(std::vector<std::string> args) { return run_vorl(std::move(args)); }

    private_run_files files_{"vorl_run_test"};
    nvme_host_paths_t saved_nvme_;
};

TEST(RunDefaults, SetTheNonZeroFieldsOnly) {
    const run_t options;
    EXPECT_EQ(options.state.pgr3_supported, e_notsup);
    EXPECT_EQ(options.settings.test_count, 1);
    EXPECT_STREQ(reservation_type_name(options.settings), "WERO");
    EXPECT_EQ(options.settings.verbose, 0);
    EXPECT_EQ(options.settings.quiet, false);
    EXPECT_EQ(options.command, nullptr);
}

TEST_F(RunTest, OptionsThatEndTheRunHandBackTheirStatus) {
    struct row_t {
        std::vector<std::string> args;
        int status;
        const char *line;  // a line of the output, or null
    };
    const row_t rows[] = {
        {{"-h"}, 0, "Commands:"},
        {{"-q", "-Z"}, 2, "LOG: Unknown option 'Z'"},
        {{"-C"}, 2, "LOG: Missing count for -C"},
        {{"-K", "zz"}, 2, "LOG: Bad reservation key for -K: zz"},
        {{"-n"}, 1, nullptr},
        {{"/dev/null", "NOSUCHWORD"}, 2, "LOG: Bad command ignored: \"NOSUCHWORD\""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.args.front());
        StdoutCapture capture;
        const process_end_t end = run(row.args);
        EXPECT_EQ(end.status, row.status);
        EXPECT_FALSE(end.at_once);
        if (row.line != nullptr) {
            const auto lines = capture.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end())
                << capture.text();
        }
    }
}

// The assertion's status comes back with the demand to end at once; the child ends as main does.
TEST_F(RunTest, AssertionAsksToEndAtOnce) {
    EXPECT_EXIT(
        {
            const process_end_t end = run({"-a"});
            std::fflush(stdout);
            _exit(end.at_once ? 40 + end.status : 90);
        },
        ::testing::ExitedWithCode(40), "");
}

// The assertion needs no firmware tables: a run that reaches -a with only letters without a
// value before it skips the six files; any other run reads them as before.
TEST_F(RunTest, AssertionRunsReadNoFirmwareTables) {
    {
        FILE *table = std::fopen(file_paths.pgr3_blacklist, "w");
        ASSERT_NE(table, nullptr);
        std::fputs("VENDOR:PRODUCT:REV1\n", table);
        std::fclose(table);
    }
    const std::string loaded =
        std::string("LOG: Quickstop blacklist loaded 0 in-built and 1 from '") +
        file_paths.pgr3_blacklist + "'.";
    struct row_t {
        std::vector<std::string> args;
        bool tables_read;
    };
    const row_t rows[] = {
        {{"-a"}, false},
        {{"-D", "-a"}, false},
        {{"-Dva"}, false},
        {{"-f", "drives", "-a"}, true},
        {{"-t", "WE", "-a"}, true},
        {{"-h"}, true},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        EXPECT_EXIT(
            {
                StdoutCapture capture;
                const process_end_t end = run(row.args);
                const auto lines = capture.lines();
                const bool read = std::find(lines.begin(), lines.end(), loaded) != lines.end();
                _exit(read == row.tables_read && end.status == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace

}  // namespace vorl
