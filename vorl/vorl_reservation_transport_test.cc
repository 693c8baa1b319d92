// The timeout each attempt of a reservation command is given.
#include "vorl_reservation_transport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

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
    policy.deadline = steady_clock::now() + milliseconds(row.deadline_in_ms);
    const uint32_t timeout = vorl_attempt_timeout_ms(policy);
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
        attempt_timeout_row_t{"assertion, two seconds left", true, 5000, 2000, 1500, 2000},
        attempt_timeout_row_t{"assertion, deadline passed", true, 5000, -100, kMinAttemptTimeoutMs,
                              kMinAttemptTimeoutMs},
        attempt_timeout_row_t{"assertion, tiny configured timeout", true, 50, 60000,
                              kMinAttemptTimeoutMs, kMinAttemptTimeoutMs}),
    [](const ::testing::TestParamInfo<attempt_timeout_row_t> &row) {
        std::string name = row.param.name;
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

}  // namespace
