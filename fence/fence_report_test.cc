// The key list read from the status report that vorl itself writes, on the software unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "fence_vorl.h"
#include "ops/status.h"
#include "run_fixture.h"

using namespace vorl;

namespace {

using namespace pgr3_test;

// Holds the agent's parser against the text that pgr3_status really writes, so a change of the
// report that the parser cannot follow fails here. A test first sets registrations or a failing
// request on the unit, then calls keys_in_report, which prints the report, keeps it in `captured`
// and parses it.
class ReportTest : public pgr3_fixture {
  protected:
    std::optional<std::vector<std::string>> keys_in_report() {
        open_device();
        start_capture();
        pgr3_status(opts.settings, dev);
        captured = ::testing::internal::GetCapturedStdout();
        return fence::registered_keys(captured);
    }
};

TEST_F(ReportTest, KeysOfTheRealReport) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    lun.set_registration(third, kThirdKey);
    const auto keys = keys_in_report();
    ASSERT_TRUE(keys) << captured;
    // Sorting keeps the test independent of the order in which the unit lists its registrations.
    std::vector<std::string> sorted = *keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"0a1b2c3d4e5f6071", "b0b1b2b3b4b5b6b7",
                                                "c0c1c2c3c4c5c6c7"}));
    EXPECT_EQ(fence::reporting_host_key(captured), std::optional<std::string>("0a1b2c3d4e5f6071"));
}

TEST_F(ReportTest, NoKeysOfTheRealReport) {
    const auto keys = keys_in_report();
    ASSERT_TRUE(keys) << captured;
    // The list must be present but empty; a missing list would mean that the keys could not be
    // read.
    EXPECT_TRUE(keys->empty());
}

TEST_F(ReportTest, FailedKeyReadOfTheRealReport) {
    // The failure lasts for every READ KEYS request, so a repeated attempt cannot turn it into a
    // good report.
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
    EXPECT_FALSE(keys_in_report()) << captured;
}

}  // namespace
