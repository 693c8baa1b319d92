// What one disc's check decides from each outcome of its READ RESERVATION, over both transports.
#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "../test/mpath_double/mpath_double.h"
#include "assert_fixture.h"
#include "cli/dispatcher.h"
#include "cli/run_program.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "ops/assert_reservations.h"
#include "run_fixture.h"
#include "transport/multipath/multipath_transport.h"
#include "vocabulary/run_counts.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

// ---------------------------------------------------------------------------------------------
// What one disc's check decides from each outcome of its READ RESERVATION, over both transports

/// A PR IN outcome the device gives, and what the check makes of it.
struct outcome_row_t {
    // Put in the failure trace by check(), so a failed expectation names its row. The prefix tells
    // which transport the row uses.
    const char *name;
    std::function<void(soft_scsi::soft_scsi_target &)> sg_fault;  // null: library row
    // Must hold at least one value in a library row, because check() takes its last element and
    // its size less one. An SG row leaves it empty.
    std::vector<int> library_results;  // library rows: results of the first calls, then the last
    int result;                        // 0 held, 1 no holder, 2 other, 3 unreadable
    const char *detail;                // of an unreadable disc
};

// Runs a table row against one disc that this host holds: the row arms either the software unit or
// the library double, the check is made once, and its result is compared. The settings made in
// SetUp are shared by the rows, while the deadline, the faults and the transport are set again for
// each.
class AssertOutcomeTest : public AssertTest {
  protected:
    // The base set-up has to come first, since the lines after it build on the disc and options it
    // prepares. With the disc reserved under this host's key, a good reply gives 0, so a row with
    // another result gets it from its own fault.
    void SetUp() override {
        AssertTest::SetUp();
        reserve_for(self, kHostKey);
        opts.settings.assertion_run = true;
        opts.settings.pgr3_status_key_only = true;
        opts.settings.quiet = true;
        // Shorter than the 150 ms that check() allows for a whole row, so one command's timeout
        // does not by itself use up the row's time.
        opts.settings.command_timeout_ms = 100;
    }

    // Arms one outcome, makes the check and compares its result. Everything a row changes is set
    // again at the start of the next one, so rows can be added or reordered freely.
    void check(const outcome_row_t &row) {
        SCOPED_TRACE(row.name);
        // A fault armed for ever would otherwise still answer in the rows that follow, because the
        // rows of a test share this unit.
        lun.clear_faults();
        lun.clear_log();
        // The deadline is a point in time, not a duration, so it is taken afresh for each row. An
        // outcome that goes away has 150 ms to do so; one that stays must be reported as
        // unreadable after that.
        opts.settings.reissue_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        std::string detail;
        // The empty lambda of the "SG: good" row is still a callable, so that row counts as SG.
        // Only a null function selects the library.
        const bool library = !row.sg_fault;
        if (library) {
            load_library_double();
            // The double's state lives in the loaded library and outlasts a row, so the previous
            // script and reply are wiped before the new ones are written.
            std::memset(static_cast<void *>(mp), 0, sizeof *mp);
            // Every READ RESERVATION shows this host as the holder of a WERO reservation.
            auto &resv = mp->prin_reply.prin_descriptor.prin_readresv;
            // The length of one reservation descriptor, in the host's byte order, as the library
            // hands over a header it has decoded.
            resv.additional_length = 16;
            std::memcpy(resv.key, kHostKey.data(), 8);
            resv.scope_type = soft_scsi::kTypeWERO;
            // Only a row that ends in 9 takes this branch. {9} gets the big-endian length, which a
            // little-endian host reads as 268435456 unless it is converted, while {9, 0} keeps the
            // plain 16 because its last reply is a good one.
            if (row.library_results.back() == 9) {
                // The library leaves the header of a NO SENSE reply as the device sent it.
                resv.additional_length = htobe32(16);
            }
            // The last result is kept apart from those before it. {6, 6, 0} gives first = 2, with
            // 6 and 6 in the array and 0 as the lasting result; {13} gives first = 0, so 13 is the
            // answer from the first call on.
            const size_t first = row.library_results.size() - 1;
            mp->prin_results_first = static_cast<int>(first);
            for (size_t i = 0; i < first; ++i) {
                mp->prin_results[i] = row.library_results[i];
            }
            mp->prin_result = row.library_results.back();
        } else {
            // Has to follow clear_faults(), which would remove what the row arms here.
            row.sg_fault(lun);
        }
        use_path(self);
        // Written for both kinds of row, so an SG row after a library row does not keep the
        // multipath setting.
        dev.multipath = library ? true : false;
        EXPECT_EQ(check_device_reservation(opts.settings, dev, kHostKeyText, &detail), row.result);
        // The text is compared only for an unreadable disc; the empty detail in the other rows is
        // a filler and is not checked.
        if (row.result == 3) {
            EXPECT_EQ(detail, row.detail);
        }
        if (library) {
            use_multipath_libraries(nullptr, nullptr);
        }
    }

    // Finds the double's state through the dynamic loader. Opening a library that is already
    // loaded yields the same instance, so what is written through mp is what other users of that
    // library see. The handle is not closed, which keeps mp valid. The result goes into a member
    // because ASSERT macros need a function that returns void.
    void load_library_double() {
        void *handle = dlopen("libmpathpersist.so.0", RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto state_get = reinterpret_cast<decltype(&mpath_double_state_get)>(
            dlsym(handle, "mpath_double_state_get"));
        // The symbol exists only in the double, so this also catches a loader path that leads to
        // an installed multipath library.
        ASSERT_NE(state_get, nullptr) << "libmpathpersist.so.0 found is not the test double";
        mp = state_get();
    }

    // Points into the loaded library and is not owned here. It stays null until the first library
    // row.
    mpath_double_state *mp = nullptr;
};

// Outcomes that end within the budget must give 0, and those that last must give 3 with the last
// outcome as detail. The exceptions are replies whose data stands despite the sense they carry,
// and a good reply that shows no holder.
TEST_F(AssertOutcomeTest, OutcomesByTransport) {
    using soft_scsi::match_prin;
    using soft_scsi::sense_t;
    constexpr int F = soft_scsi::kForever;
    // The returned function copies its arguments, so it can be kept in the table after this call
    // ends. Service action 1 of PR IN is READ RESERVATION, so other commands are answered
    // normally.
    auto status = [](uint8_t s, int times) {
        return [=](soft_scsi::soft_scsi_target &u) { u.reply_status(s, times, match_prin(1)); };
    };
    auto sense = [](sense_t k, int times) {
        return [=](soft_scsi::soft_scsi_target &u) { u.check_condition(k, times, match_prin(1)); };
    };
    auto host = [](uint16_t h, int times) {
        return [=](soft_scsi::soft_scsi_target &u) { u.host_error(h, times, match_prin(1)); };
    };
    // Unlike sense() above, the command completes with its data and the sense comes along with it.
    auto completed = [](sense_t k, int times) {
        return
            [=](soft_scsi::soft_scsi_target &u) { u.complete_with_sense(k, times, match_prin(1)); };
    };
    // Each is a sense key, then the additional sense code and its qualifier. The unit attention
    // with 0x29 and 0x00 is the one a row below expects to read as "[asc 29 ascq 00]".
    const sense_t recovered{soft_scsi::kRecoveredError, 0x17, 0x01};
    const sense_t no_sense{soft_scsi::kNoSense, 0x00, 0x00};
    const sense_t ua{soft_scsi::kUnitAttention, 0x29, 0x00};
    const sense_t becoming_ready{soft_scsi::kNotReady, 0x04, 0x01};
    const sense_t aborted{soft_scsi::kAbortedCommand, 0x47, 0x00};
    const sense_t illegal{soft_scsi::kIllegalRequest, 0x24, 0x00};
    // A good reply with a holder is 24 bytes, a header of 8 and a descriptor of 16, so the cuts to
    // 4 and to 20 bytes both lose the descriptor.
    const outcome_row_t rows[] = {
        {"SG: good, this host holds it", [](auto &) {}, {}, 0, ""},
        {"SG: unit attention, then good", sense(ua, 3), {}, 0, ""},
        {"SG: busy, then good", status(soft_scsi::kBusy, 2), {}, 0, ""},
        {"SG: task set full, then good", status(soft_scsi::kTaskSetFull, 2), {}, 0, ""},
        {"SG: becoming ready, then good", sense(becoming_ready, 2), {}, 0, ""},
        {"SG: aborted command, then good", sense(aborted, 2), {}, 0, ""},
        {"SG: illegal request, then good", sense(illegal, 1), {}, 0, ""},
        {"SG: DID_BUS_BUSY, then good", host(0x02, 1), {}, 0, ""},
        {"SG: DID_TIME_OUT, then good", host(0x03, 1), {}, 0, ""},
        {"SG: DID_SOFT_ERROR, then good", host(0x0b, 1), {}, 0, ""},
        {"SG: DID_IMM_RETRY, then good", host(0x0c, 1), {}, 0, ""},
        {"SG: DID_REQUEUE, then good", host(0x0d, 1), {}, 0, ""},
        {"SG: DID_TRANSPORT_DISRUPTED, then good", host(0x0e, 1), {}, 0, ""},
        {"SG: DID_TRANSPORT_FAILFAST, then good", host(0x0f, 1), {}, 0, ""},
        {"SG: request fails, then good",
         [](auto &u) { u.fail_request(EIO, 2, match_prin(1)); },
         {},
         0,
         ""},
        {"SG: short reply, then good",
         [](auto &u) { u.truncate_reply(4, 1, match_prin(1)); },
         {},
         0,
         ""},
        // A completed command that reports a recovered error or no sense on every reply: its
        // data stands.
        {"SG: recovered error on every reply", completed(recovered, F), {}, 0, ""},
        {"SG: no sense on every reply", completed(no_sense, F), {}, 0, ""},
        {"SG: busy until the budget ends", status(soft_scsi::kBusy, F), {}, 3, "Busy"},
        {"SG: conflict until the budget ends",
         status(soft_scsi::kReservationConflict, F),
         {},
         3,
         "Reservation Conflict"},
        {"SG: unit attention until the budget ends",
         sense(ua, F),
         {},
         3,
         "Unit attention [asc 29 ascq 00]"},
        {"SG: transport disrupted until the budget ends",
         host(0x0e, F),
         {},
         3,
         "host status 0xe DID_TRANSPORT_DISRUPTED"},
        {"SG: short reply until the budget ends",
         [](auto &u) { u.truncate_reply(20, F, match_prin(1)); },
         {},
         3,
         "short reply (20 bytes) without the reservation descriptor"},
        {"SG: good, no holder",
         [](auto &u) {
             // A complete header with generation 1 and additional length 0: no descriptor follows.
             // That is a valid answer of "no holder", not a short reply, so the result is 1 and
             // not 3.
             u.canned_reply({0, 0, 0, 1, 0, 0, 0, 0}, F, match_prin(1));
         },
         {},
         1,
         ""},
        {"library: good", nullptr, {0}, 0, ""},
        {"library: unit attention, then good", nullptr, {6, 6, 0}, 0, ""},
        {"library: not ready, then good", nullptr, {2, 0}, 0, ""},
        {"library: aborted command, then good", nullptr, {8, 0}, 0, ""},
        {"library: no sense, then good", nullptr, {9, 0}, 0, ""},
        {"library: all paths down for a moment, then good", nullptr, {13, 13, 0}, 0, ""},
        {"library: other, then good", nullptr, {15, 0}, 0, ""},
        {"library: illegal request, then good", nullptr, {5, 0}, 0, ""},
        {"library: no sense on every reply", nullptr, {9}, 0, ""},
        {"library: all paths down until the budget ends",
         nullptr,
         {13},
         3,
         "multipath library result 13 (MP: DMMP Error)"},
        {"library: conflict until the budget ends",
         nullptr,
         {11},
         3,
         "multipath library result 11 (MP: Reservation Conflict)"},
    };
    for (const outcome_row_t &row : rows) {
        check(row);
    }
}

// A good reply that names another holder is an answer, not a passing condition, so it must not be
// asked again while time remains.
TEST_F(AssertOutcomeTest, OtherHolderOnAGoodReplyIsLostAtOnce) {
    lun.set_registration(other, kOtherKey);
    // Replaces this host, which SetUp made the holder, by the other one.
    lun.set_reservation(other, kTypeWERO);
    use_path(self);
    // Long enough that a check which kept asking would send further requests, and so fail the
    // count below.
    opts.settings.reissue_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_EQ(check_device_reservation(opts.settings, dev, kHostKeyText), 2);
    EXPECT_EQ(lun.requests(soft_scsi::kPersistentReserveIn).size(), 1u);
}

}  // namespace

}  // namespace vorl
