// PERSISTENT RESERVE OUT through the multipath library double: the parameter descriptor of each
// service action and the result as the status.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug_output.h"
#include "gtest/gtest.h"
#include "multipath_library_fixture.h"
#include "transport/multipath/multipath_transport.h"

namespace vorl {

namespace {

// The descriptor starts zeroed, and library_reserve_out copies into it only the keys that the
// action uses: both for the REGISTER actions and PREEMPT AND ABORT, only key for RESERVE and
// RELEASE. A field left out must therefore compare equal to a zero key.
TEST_F(MultipathLibraryTest, ReserveOutDescriptorByAction) {
    struct row_t {
        uint8_t action;
        bool key;
        bool sa_key;
    };
    const row_t rows[] = {
        {PR_OUT_REGISTER, true, true},
        {PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, true, true},
        {PR_OUT_RESERVE, true, false},
        {PR_OUT_RELEASE, true, false},
        {PR_OUT_PREEMPT_AND_ABORT, true, true},
        {3, false, false},  // CLEAR is not issued by the utility: nothing but the flags
    };
    const pgr3_key_t zero{};
    for (const bool aptpl : {false, true}) {
        // The flag is set before the action is looked at, so it is expected for action 3 too.
        options_.settings.APTPL = aptpl;
        for (const row_t &row : rows) {
            // Puts each row's call at index 0 of the record.
            mp_->prout_calls = 0;
            EXPECT_EQ(reserve_out(row.action), 0);
            ASSERT_EQ(mp_->prout_calls, 1);
            const mpath_double_prout_call &call = mp_->prout[0];
            SCOPED_TRACE(testing::Message() << "action " << int{row.action} << " APTPL " << aptpl);
            EXPECT_EQ(call.fd, kFd);
            EXPECT_EQ(call.rq_servact, row.action);
            EXPECT_EQ(call.rq_scope, 0);
            EXPECT_EQ(call.rq_type, 5u);  // passed for every action, REGISTER included
            EXPECT_TRUE(same_key(call.key, row.key ? kKey : zero));
            EXPECT_TRUE(same_key(call.sa_key, row.sa_key ? kSaKey : zero));
            EXPECT_EQ(call.sa_flags, aptpl ? MPATH_F_APTPL_MASK : 0);
            EXPECT_EQ(call.num_transportid, 0u);
        }
    }
}

// The status is the low byte of the library's result, while the return value stays whole: 0x10b
// gives status 0x0b, the same 11 as a reservation conflict, but returns 267.
TEST_F(MultipathLibraryTest, ReserveOutResultIntoScsiStatus) {
    struct row_t {
        int library_result;
        int32_t expected_status;
    };
    const row_t rows[] = {
        {0, 0}, {MPATH_PR_RESERV_CONFLICT, 11}, {MPATH_PR_OTHER, 15}, {0x10b, 0x0b}};
    for (const row_t &row : rows) {
        mp_->prout_result = row.library_result;
        set_debug_level(1);
        // No result can give -1 here, since the status is cut to an unsigned byte before it is
        // stored.
        int32_t status = -1;
        int32_t result = 0;
        const lines_t lines =
            captured_lines([&] { result = reserve_out(PR_OUT_RELEASE, &status); });
        set_debug_level(0);
        EXPECT_EQ(result, row.library_result);
        EXPECT_EQ(status, row.expected_status);
        ASSERT_FALSE(lines.empty());
        // Written last, after the library call, and with the whole result in decimal: 267 for the
        // last row.
        EXPECT_EQ(lines.back(), "DEBUG: mpath_persistent_reserve_out() returned status: " +
                                    std::to_string(row.library_result));
    }
}

}  // namespace

}  // namespace vorl
