#include "cli/utils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "stdout_capture.h"

namespace vorl {

namespace {

struct LookupCase {
    const char *word;
    int32_t row;
};

class TableLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(TableLookup, FindsTheRow) {
    StdoutCapture capture;
    EXPECT_EQ(table_lookup(command_table, GetParam().word, "MHIOC"), GetParam().row);
}

INSTANTIATE_TEST_SUITE_P(
    Words, TableLookup,
    ::testing::Values(LookupCase{"mhiocpgr3_status", 4}, LookupCase{"PGR3_STATUS", 4},
                      LookupCase{"pgr3_st", 4}, LookupCase{"MHIOCPGR3_RESERVE", 0},
                      LookupCase{"pgr3_res", 0}, LookupCase{"SCSI_T", 6},
                      LookupCase{"scsi_blk4k", 10}, LookupCase{"MHIOCSCSI_CH", -2},
                      LookupCase{"PGR3_RE", -2}, LookupCase{"pgr3_t", -2}, LookupCase{"status", -1},
                      LookupCase{"PGR3_STATUSX", -1}, LookupCase{"", -2}, LookupCase{"MHI", -2}),
    [](const ::testing::TestParamInfo<LookupCase> &param_info) {
        std::string name = "word_" + std::to_string(param_info.index) + "_";
        for (const char *c = param_info.param.word; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(TableLookup, AmbiguityNamesTheSecondMatchThenTheFirst) {
    StdoutCapture capture;
    table_lookup(command_table, "PGR3_RE", "MHIOC");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "LOG: Ambiguous - PGR3_RE matches both MHIOCPGR3_RELEASE and MHIOCPGR3_RESERVE");
}

TEST(StartsWith, ComparesWithoutRegardToCase) {
    EXPECT_EQ(startswith("MHIOCPGR3_TEST", "mhioc"), 1);
    EXPECT_EQ(startswith("mhioc", "MHIOC"), 1);
    EXPECT_EQ(startswith("anything", ""), 1);
    EXPECT_EQ(startswith("MHI", "MHIOC"), 0);
    EXPECT_EQ(startswith("MHIOD", "MHIOC"), 0);
    // Only ASCII letters fold: '_' and '@' differ by the case bit but are not letters.
    EXPECT_EQ(startswith("_", "@"), 0);
}

TEST(ReadNumber, StopsAtTheFirstNonDigitAndWraps) {
    uint32_t n = 7;
    const char text[] = "123v";
    EXPECT_EQ(rdn(text, &n), text + 3);
    EXPECT_EQ(n, 123u);
    const char none[] = "x1";
    EXPECT_EQ(rdn(none, &n), none);
    EXPECT_EQ(n, 0u);
    rdn("4294967296", &n);  // 2^32 wraps to 0
    EXPECT_EQ(n, 0u);
}

TEST(ReadMilliseconds, AcceptsOnlyPlainDecimalNumbers) {
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {{"0", 0},
                 {"250", 250},
                 {"4294967294", 4294967294u},
                 {"10x", 4294967295u},
                 {"-5", 4294967295u},
                 {" 5", 4294967295u},
                 {"", 4294967295u},
                 {"5 ", 4294967295u},
                 {"1ms", 4294967295u}};
    for (const auto &c : cases) {
        EXPECT_EQ(read_milliseconds(c.text), c.value) << c.text;
    }
    EXPECT_EQ(read_milliseconds(nullptr), 4294967295u);
}

TEST(Defaults, SetTheNonZeroFieldsOnly) {
    run_t options;
    options.settings.verbose = 5;
    options.settings.quiet = true;
    set_default_option_values(&options);
    EXPECT_EQ(options.state.pgr3_supported, e_notsup);
    EXPECT_EQ(options.settings.test_count, 1);
    EXPECT_EQ(options.settings.PR_code_type_index, 2);  // WERO
    EXPECT_EQ(options.settings.verbose, 0);
    EXPECT_EQ(options.settings.quiet, false);
    EXPECT_EQ(options.command, nullptr);
}

TEST(DeviceList, KeepsCommandLineOrderAndDuplicates) {
    run_t options;
    set_default_option_values(&options);
    append_disk_device(options.devices, "/dev/sda");
    append_disk_device(options.devices, "/dev/sdb");
    append_disk_device(options.devices, "/dev/sda");
    ASSERT_EQ(options.devices.size(), 3u);
    auto it = options.devices.begin();
    EXPECT_EQ(it->path, "/dev/sda");
    EXPECT_EQ((++it)->path, "/dev/sdb");
    EXPECT_EQ((++it)->path, "/dev/sda");
    const disk_device_t &first = options.devices.front();
    EXPECT_EQ(first.fd.get(), -1);
    EXPECT_STREQ(first.device_type_name, "PGR3");
    EXPECT_EQ(first.failed_earlier, false);
    fini_disk_device_tree(&options);
    EXPECT_TRUE(options.devices.empty());
}

TEST(ExitCodeTable, HoldsNineRowsInAscendingOrder) {
    for (size_t i = 1; i < std::size(exit_code_table); ++i) {
        EXPECT_LT(exit_code_table[i - 1].code, exit_code_table[i].code);
    }
    EXPECT_EQ(exit_code_table[8].code, e_notsup);
    EXPECT_EQ(command_table[11].name, nullptr);
}

}  // namespace

}  // namespace vorl
