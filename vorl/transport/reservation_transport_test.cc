// The timeout each attempt of a reservation command is given, whether another attempt is made,
// and the sense data the classification reads.
#include "transport/reservation_transport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vorl {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// A row's description as a test name: letters and digits, the rest underscores.
std::string test_name(std::string name) {
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

struct attempt_timeout_row_t {
    const char *name;
    bool assertion;            ///< the policy of an assertion run
    uint32_t command_timeout;  ///< configured timeout of one command, ms
    int64_t deadline_in_ms;    ///< deadline relative to now
    uint32_t lowest;           ///< the timeout given lies within [lowest, highest]
    uint32_t highest;
};

class AttemptTimeout : public ::testing::TestWithParam<attempt_timeout_row_t> {};

TEST_P(AttemptTimeout, NeverOutlastsTheAssertionDeadline) {
    const attempt_timeout_row_t &row = GetParam();
    reissue_policy_t policy;
    policy.reissue_failed = row.assertion;
    policy.command_timeout_ms = row.command_timeout;
    const steady_clock::time_point now = steady_clock::now();
    policy.deadline = now + milliseconds(row.deadline_in_ms);
    const uint32_t timeout = attempt_timeout_ms(policy, now);
    EXPECT_GE(timeout, row.lowest);
    EXPECT_LE(timeout, row.highest);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AttemptTimeout,
    ::testing::Values(
        // Outside assertion runs every attempt has the full command timeout.
        attempt_timeout_row_t{"other runs", false, 60000, 1000, 60000, 60000},
        attempt_timeout_row_t{"other runs, deadline passed", false, 60000, -5000, 60000, 60000},
        // In assertion runs the time left bounds it, and the configured timeout caps it.
        attempt_timeout_row_t{"assertion, time to spare", true, 5000, 60000, 5000, 5000},
        attempt_timeout_row_t{"assertion, two seconds left", true, 5000, 2000, 2000, 2000},
        attempt_timeout_row_t{"assertion, deadline passed", true, 5000, -100, kMinAttemptTimeoutMs,
                              kMinAttemptTimeoutMs},
        attempt_timeout_row_t{"assertion, tiny configured timeout", true, 50, 60000,
                              kMinAttemptTimeoutMs, kMinAttemptTimeoutMs}),
    [](const ::testing::TestParamInfo<attempt_timeout_row_t> &row) {
        return test_name(row.param.name);
    });

}  // namespace

namespace {

struct reissue_row_t {
    const char *name;
    bool assertion;
    pr_outcome_t outcome;
    int64_t deadline_in_ms;   ///< deadline relative to now
    int64_t last_attempt_ms;  ///< how long the attempt just made took
    bool wanted;
};

class ReissueWanted : public ::testing::TestWithParam<reissue_row_t> {};

TEST_P(ReissueWanted, OnlyWhileAnotherAttemptCanEndInTime) {
    const reissue_row_t &row = GetParam();
    reissue_policy_t policy;
    policy.reissue_failed = row.assertion;
    const steady_clock::time_point now = steady_clock::now();
    policy.deadline = now + milliseconds(row.deadline_in_ms);
    pr_reply_t reply;
    reply.outcome = row.outcome;
    EXPECT_EQ(reissue_wanted(policy, reply, milliseconds(row.last_attempt_ms), now), row.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReissueWanted,
    ::testing::Values(
        reissue_row_t{"good answer", true, pr_outcome_t::good, 5000, 10, false},
        reissue_row_t{"transient, time to spare", false, pr_outcome_t::transient, 5000, 10, true},
        reissue_row_t{"failed, other runs", false, pr_outcome_t::failed, 5000, 10, false},
        reissue_row_t{"failed, assertion", true, pr_outcome_t::failed, 5000, 10, true},
        reissue_row_t{"conflict, assertion", true, pr_outcome_t::reservation_conflict, 5000, 10,
                      true},
        reissue_row_t{"deadline passed", true, pr_outcome_t::transient, -1, 10, false},
        // A command that took 7 s (a disc answering BUSY when its timeout ends) is not started
        // again with 2.4 s left: it would hold the run past its answer.
        reissue_row_t{"slow attempt, assertion", true, pr_outcome_t::transient, 2400, 7000, false},
        // Outside assertion runs the transient budget alone decides.
        reissue_row_t{"slow attempt, other runs", false, pr_outcome_t::transient, 2400, 7000,
                      true}),
    [](const ::testing::TestParamInfo<reissue_row_t> &row) { return test_name(row.param.name); });

// A pause cut short by the deadline ends the reissuing: the time it hands back is never before
// the deadline it slept to, even on a clock that shows the time a tick late.
TEST(ReissuePause, EndsNoEarlierThanTheDeadlineItSleptTo) {
    reissue_policy_t policy;
    policy.reissue_failed = true;
    for (int round = 0; round < 20; ++round) {
        policy.deadline = steady_clock::now() + milliseconds(3);
        EXPECT_GE(reissue_pause(policy, 8), policy.deadline);  // a 256 ms pause, cut to 3 ms
    }
}

}  // namespace

namespace {

TEST(SenseData, EachFormatReadWithinTheBytesWritten) {
    struct Row {
        const char *name;
        std::vector<uint8_t> sense;
        int16_t key;
        uint8_t asc;
        uint8_t ascq;
    };
    const Row rows[] = {
        {"fixed, current",
         {0x70, 0x00, 0x06, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0x00},
         6,
         0x29,
         0},
        {"fixed, deferred", {0x71, 0x00, 0x06}, 6, 0, 0},
        {"fixed with VALID bit", {0xf0, 0x00, 0x05}, 5, 0, 0},
        {"fixed, key byte not written", {0x70, 0x00}, -1, 0, 0},
        {"fixed, ASCQ byte not written",
         {0x70, 0, 0x02, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x04},
         2,
         0,
         0},
        {"fixed, upper bits of byte 2 ignored", {0x70, 0x00, 0xe6}, 6, 0, 0},
        {"descriptor, current", {0x72, 0x06, 0x2a, 0x05, 0, 0, 0, 0}, 6, 0x2a, 0x05},
        {"descriptor, deferred", {0x73, 0x02}, 2, 0, 0},
        {"descriptor, key byte not written", {0x72}, -1, 0, 0},
        {"vendor-specific format", {0x7f, 0x06, 0x06}, -1, 0, 0},
        {"nothing written", {}, -1, 0, 0},
    };
    constexpr uint8_t kMaskedCheckCondition = 0x01;  // CHECK CONDITION as the driver reports it
    for (const Row &row : rows) {
        pr_reply_t reply;
        classify_sg_io_reply(0, 0, kMaskedCheckCondition, 0, 0, row.sense.data(), row.sense.size(),
                             reply);
        EXPECT_EQ(reply.sense_key, row.key) << row.name;
        EXPECT_EQ(reply.asc, row.asc) << row.name;
        EXPECT_EQ(reply.ascq, row.ascq) << row.name;
    }
}

TEST(DriverStatus, AGoodStatusCountsOnlyWhenTheDriverSaysTheCommandCompleted) {
    // Low nibble: the driver byte; DRIVER_SENSE (8) only says sense data came with the reply.
    const std::pair<uint16_t, pr_outcome_t> rows[] = {
        {0x00, pr_outcome_t::good},      {0x08, pr_outcome_t::good},
        {0x01, pr_outcome_t::transient}, {0x02, pr_outcome_t::transient},
        {0x06, pr_outcome_t::transient}, {0x03, pr_outcome_t::failed},
        {0x04, pr_outcome_t::failed},    {0x05, pr_outcome_t::failed},
        {0x07, pr_outcome_t::failed},    {0x24, pr_outcome_t::failed},
    };
    for (const auto &[driver_status, outcome] : rows) {
        pr_reply_t reply;
        classify_sg_io_reply(0, 0, 0x00, 0, driver_status, nullptr, 0, reply);
        EXPECT_EQ(reply.outcome, outcome) << "driver status " << driver_status;
    }
}

}  // namespace

}  // namespace vorl
