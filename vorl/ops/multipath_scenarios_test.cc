// The reservation operations on a multipath device, whose PERSISTENT RESERVE commands go to the
// multipath library (here its test double): the library's result codes in the messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../test/mpath_double/mpath_double.h"
#include "ops/keys.h"
#include "ops/reserve.h"
#include "ops/status.h"
#include "run_fixture.h"
#include "transport/multipath/multipath_transport.h"

namespace vorl {

namespace {

using namespace pgr3_test;

/// Result codes of the multipath library.
constexpr int kMpIllegalRequest = 5;
constexpr int kMpReservationConflict = 11;

class MultipathOpsTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        // The double the program loads by soname; never the node's real library.
        void *mpath = dlopen("libmpathpersist.so.0", RTLD_NOW);
        ASSERT_NE(mpath, nullptr) << dlerror();
        auto state_get = reinterpret_cast<decltype(&mpath_double_state_get)>(
            dlsym(mpath, "mpath_double_state_get"));
        ASSERT_NE(state_get, nullptr) << "libmpathpersist.so.0 found is not the test double";
        mp = state_get();
        std::memset(static_cast<void *>(mp), 0, sizeof *mp);
        // The software unit's path gives the descriptor; SG_IO requests (INQUIRY) reach it.
        dev.multipath = true;
        open_device();
    }

    void TearDown() override {
        pgr3_fixture::TearDown();
        use_multipath_libraries(nullptr, nullptr);
    }

    /// Makes every PERSISTENT RESERVE IN answer with these registered keys.
    void listed_keys(const std::vector<pgr3_key_t> &keys) {
        auto &reply = mp->prin_reply.prin_descriptor.prin_readkeys;
        reply.prgeneration = 3;
        reply.additional_length = static_cast<uint32_t>(8 * keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            std::memcpy(reply.key_list + 8 * i, keys[i].data(), 8);
        }
    }

    static pgr3_key_t key_of(const uint8_t (&bytes)[8]) {
        pgr3_key_t key;
        std::memcpy(key.data(), bytes, 8);
        return key;
    }

    mpath_double_state *mp = nullptr;
};

TEST_F(MultipathOpsTest, ConflictingRegistrationTriesEveryListedKey) {
    listed_keys({kOtherKey, kStaleKey});
    mp->prout_result = kMpReservationConflict;
    debug_level_guard debug(1);
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), false);
    const auto msgs = stop_capture(true);
    EXPECT_TRUE(has_message(msgs,
                            "Reservation conflict from key registration - this initiator already "
                            "has key registered - clearing."));
    EXPECT_TRUE(has_message(msgs, "Failed to register key on disk."));
    ASSERT_EQ(mp->prout_calls, 3);
    const pgr3_key_t expected[] = {pgr3_key_t{}, kOtherKey, kStaleKey};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mp->prout[i].rq_servact, PR_OUT_REGISTER);
        EXPECT_EQ(key_of(mp->prout[i].key), expected[i]);
        EXPECT_EQ(key_of(mp->prout[i].sa_key), kHostKey);
    }
}

TEST_F(MultipathOpsTest, OtherRefusalOfTheRegistrationIsNamedWithTheLibrarysText) {
    mp->prout_result = kMpIllegalRequest;
    debug_level_guard debug(1);
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), false);
    const auto msgs = stop_capture(true);
    EXPECT_TRUE(
        has_message(msgs, "Non zero SCSI status [5] from key registration: MP: Illegal Request"));
    // No key is listed, so there is nothing to replace.
    EXPECT_EQ(mp->prout_calls, 1);
}

TEST_F(MultipathOpsTest, RefusedReserveLeavesTheLibrarysCodeAndIsRetried) {
    listed_keys({kHostKey});
    // The listed key is registered again on every path of the map, then RESERVE is refused.
    mp->prout_results_first = 1;
    mp->prout_results[0] = 0;
    mp->prout_result = kMpReservationConflict;
    opts.settings.pgr3_retry = 2;
    start_capture();
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    const auto msgs = stop_capture();
    EXPECT_EQ(reserve_status, kMpReservationConflict);
    ASSERT_EQ(mp->prout_calls, 4);
    EXPECT_EQ(mp->prout[0].rq_servact, PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY);
    EXPECT_EQ(key_of(mp->prout[0].sa_key), kHostKey);
    for (int i = 1; i < mp->prout_calls; ++i) {
        EXPECT_EQ(mp->prout[i].rq_servact, PR_OUT_RESERVE);
        EXPECT_EQ(mp->prout[i].rq_type, 5u);
    }
    EXPECT_TRUE(has_message(msgs, lun.path(self) +
                                      ": PGR3 reserve failed: status 11 (MP: Reservation "
                                      "Conflict)."));
}

TEST_F(MultipathOpsTest, StatusReportNamesTheMultipathDevice) {
    listed_keys({kHostKey, kOtherKey});
    start_capture();
    EXPECT_TRUE(pgr3_status(opts.settings, dev));
    const auto msgs = stop_capture();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0], "Status for " + lun.path(self) + " [PGR3 device - multipath]");
    // Identity still comes through SG_IO, from the unit.
    EXPECT_TRUE(has_message(msgs, "    Vendor   SOFTSCSI"));
    EXPECT_TRUE(has_message(msgs, std::string("    [") + kHostKeyText + "] - this hosts key"));
    EXPECT_TRUE(has_message(msgs, std::string("    [") + kOtherKeyText + "]"));
    // The read-reservation view of the same reply names the first key as the holder.
    EXPECT_TRUE(has_message(
        msgs, std::string("Disk is reserved by key [") + kHostKeyText + "] - this host"));
    EXPECT_EQ(mp->prout_calls, 0);
}

TEST_F(MultipathOpsTest, LibraryThatCannotBeLoadedReadsAsNoReservation) {
    use_multipath_libraries("libvorl-test-absent-mpathpersist.so.0", nullptr);
    start_capture();
    EXPECT_EQ(pgr3_status_check_reservation(opts.settings, dev, kHostKeyText, 0),
              reservation_state_t::not_reserved);
    EXPECT_EQ(reservation_state(opts.settings, dev), reservation_state_t::not_reserved);
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    stop_capture();
    EXPECT_EQ(reserve_status, 1);
}

}  // namespace

}  // namespace vorl
