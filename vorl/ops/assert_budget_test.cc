// The assertion within its time budget: hung, slow and transient discs, and the counters it
// hands to the watchdog.
#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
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

TEST_F(AssertTest, DiscThatNeverAnswersIsDecidedWithinTheBudget) {
    // Four discs held by this host; the second in check order never answers its READ
    // RESERVATION: each attempt ends at its own timeout, as the kernel ends a command the device
    // never answers. The attempts' timeouts come from what is left of the budget, so the run
    // answers 1 within it, and asks nothing of the discs after the lost one.
    std::vector<std::string> paths;
    const auto units = held_discs(4, paths);
    units[2]->hang(soft_scsi::kUntilItsTimeout, soft_scsi::kForever, soft_scsi::match_prin());
    write_reserved_drives(paths);  // checked from the last line: unit 3, then unit 2, ...
    write_store("assert_budget_ms=1000\nassert_command_timeout_ms=100\n");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(run_assertion(unit_pointers(units)), ::testing::ExitedWithCode(1), "");
    // Far above the budget, far below a run that went on asking.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    const auto lines = report();
    const std::string unknown = "*** RESERVATION UNKNOWN: could not read reservation on device [" +
                                paths[2] + "] within 1000 ms: host status 0x3 DID_TIME_OUT";
    EXPECT_TRUE(has_message(lines, unknown)) << testing::PrintToString(lines);
    EXPECT_TRUE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + paths[2] + "]"));
    EXPECT_TRUE(has_message(lines, "unit 3 requests 2"));
    // A timed-out attempt is asked again until the budget says no more.
    const auto asked = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.starts_with("unit 2 requests ");
    });
    ASSERT_NE(asked, lines.end());
    EXPECT_GE(std::stoi(asked->substr(16)), 2);
    for (int i : {0, 1}) {
        EXPECT_TRUE(has_message(lines, "unit " + std::to_string(i) + " requests 0")) << i;
    }
}

TEST_F(AssertTest, ManySlowDiscsAreCheckedSideBySide) {
    // Twenty discs whose first READ RESERVATION each takes 40 ms (then times out and is asked
    // again): none is slow enough alone to call helpers, but one after another they would not
    // all answer within the budget. The pace calls the helpers in time.
    std::vector<std::string> paths;
    const auto units = held_discs(20, paths, [](soft_scsi::soft_scsi_target &unit) {
        unit.hang(std::chrono::milliseconds(40), 1, soft_scsi::match_prin());
    });
    write_reserved_drives(paths);
    write_store("assert_budget_ms=600\n");
    EXPECT_EXIT(run_assertion({}), ::testing::ExitedWithCode(0), "");
}

TEST_F(AssertTest, LongListIsSharedAndEveryDiscCheckedOnce) {
    // Forty discs: long enough to be shared from the start with a helper for each other
    // processor. Every disc is still checked exactly once: the holder and the path probe.
    std::vector<std::string> paths;
    const auto units = held_discs(40, paths);
    write_reserved_drives(paths);
    debug_level_guard debug(1);
    EXPECT_EXIT(run_assertion(unit_pointers(units)), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_TRUE(has_message(lines, "unit " + std::to_string(i) + " requests 2")) << i;
    }
    // One helper for each other processor the test may run on and each further 32 discs: one.
    cpu_set_t processors;
    ASSERT_EQ(sched_getaffinity(0, sizeof processors, &processors), 0);
    EXPECT_EQ(has_message(lines, "Sharing 40 discs with 1 helper"), CPU_COUNT(&processors) > 1);
}

TEST_F(AssertTest, LongListSharedReportsTheFirstLostDiscInListOrder) {
    // Two of forty discs taken by another host. The list is checked from the file's last line,
    // so the disc on line 29 is the first lost one in list order, whichever thread read it.
    std::vector<std::string> paths;
    const auto units = held_discs(40, paths);
    for (const size_t line : {size_t{11}, size_t{28}}) {
        const int taker = units[line]->add_path();
        units[line]->set_registration(taker, kOtherKey);
        units[line]->set_reservation(taker, kTypeWERO);
    }
    write_reserved_drives(paths);
    EXPECT_EXIT(run_assertion(unit_pointers(units)), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    const std::string conflict = "*** RESERVATION CONFLICT: lost reservation on device [";
    EXPECT_TRUE(has_message(lines, conflict + paths[28] + "]"));
    EXPECT_FALSE(has_message(lines, conflict + paths[11] + "]"));
}

TEST_F(AssertTest, TransientAnswersAreAskedAgainNotCountedAsLost) {
    // A storm of unit attentions and busy answers on every disc: all held.
    std::vector<std::string> paths;
    const auto units = held_discs(20, paths, [](soft_scsi::soft_scsi_target &unit) {
        unit.unit_attention(2, soft_scsi::match_prin());
        unit.reply_status(soft_scsi::kBusy, 2, soft_scsi::match_prin());
        unit.host_error(0x0e, 1, soft_scsi::match_prin());
    });
    write_reserved_drives(paths);
    EXPECT_EXIT(run_assertion({}), ::testing::ExitedWithCode(0), "");
}

TEST_F(AssertTest, TheRunHandsItsCountersToTheDescriptorTheWatchdogNames) {
    // One reserved and one registered disc, the reserved one listed as registered too (it counts
    // once); it answers twice with a unit attention, twice busy and once with a transport error
    // before it answers.
    soft_scsi::soft_scsi_target held, registered;
    const int me = held.add_path();
    held.set_registration(me, kHostKey);
    held.set_reservation(me, kTypeWERO);
    held.unit_attention(2, soft_scsi::match_prin());
    held.reply_status(soft_scsi::kBusy, 2, soft_scsi::match_prin());
    held.host_error(0x0e, 1, soft_scsi::match_prin());
    const int mine = registered.add_path();
    registered.set_registration(mine, kHostKey);
    write_reserved_drives({held.path(me)});
    {
        std::ofstream out(registered_drives_files().files().path, std::ios::trunc);
        out << registered.path(mine) << '\n' << held.path(me) << '\n';
    }
    const std::string counts_path = (run_dir() / "counts").string();
    std::remove(counts_path.c_str());
    EXPECT_EXIT(
        {
            const int fd = ::open(counts_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::setenv(kRunCountsVariable, std::to_string(fd).c_str(), 1);
            run_assertion({});
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(counts_path);
    std::stringstream counts;
    counts << in.rdbuf();
    EXPECT_EQ(counts.str(), "reissued=5 checked=2\n");
    // Standard output carries nothing of it.
    for (const std::string &line : report()) {
        EXPECT_EQ(line.find("reissued="), std::string::npos) << line;
    }
    std::filesystem::remove(registered_drives_files().files().path);
}

}  // namespace

}  // namespace vorl
