// One check and what it reads: the check run and its limit, the budget from the store, the count
// of the lists of discs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "kvncdb_settings.h"
#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

// Runs single checks, limit refreshes and disc counts against stub programs and ordinary files,
// and judges them by what they leave behind: the text of the trigger file, the lists, the stub's
// call log, standard error and the watchdog's fields. This fixture adds a one-disc list and the
// prove() step to the base set-up, so that a failed check can go on to the failure action; the
// tests on the base fixture prepare their own lists and stores. The watchdog keeps its limit, its
// counts and what it has already reported from one call to the next, so a test that needs a clean
// start builds it again with w_.emplace.
class CheckTest : public WatchdogTest {
  protected:
    void SetUp() override {
        WatchdogTest::SetUp();
        prove();
        write(s_.reserved_drives, "/dev/sda\n");
    }
};

TEST_F(CheckTest, ASuccessfulCheckChangesNothing) {
    check_result_t r = check_once(*w_, s_.check_plain);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_TRUE(exists(s_.reserved_drives));
    // One logged line means one run of the program with -a; the store queries that choose a
    // program are not part of check_once.
    EXPECT_EQ(calls(), "vorl -a\n");
    // No event at all: the fake system saw no look at the marker, no removal, no trigger write and
    // no reboot.
    EXPECT_EQ(system_.names(), "");
}

TEST_F(CheckTest, AMissingCheckProgramRunsTheFailureActionTwice) {
    ::unlink(s_.check_plain);
    EXPECT_FALSE(check_once(*w_, s_.check_plain).passed);
    // The action returns here because the fake reboot does, so it can run again; one "b" per
    // action makes the trigger's text a count of them.
    EXPECT_EQ(read(s_.trigger), "bb");
    EXPECT_FALSE(exists(s_.reserved_drives));
}

TEST_F(CheckTest, ACheckThatFailsOrIsKilledRunsTheFailureActionOnce) {
    // An ordinary failure status, a different one, and death by a signal: $$ is the shell's own
    // pid, so the stub ends itself with SIGSEGV.
    for (const char *body : {"exit 1", "exit 6", "kill -SEGV $$"}) {
        SCOPED_TRACE(body);
        stub("vorl", body);
        // The rounds share one watchdog, and the action of the round before removed the list and
        // wrote the trigger. Both are put back, so that the "b" read below comes from this round
        // alone.
        write(s_.reserved_drives, "/dev/sda\n");
        write(s_.trigger, "");
        prove();
        EXPECT_FALSE(check_once(*w_, s_.check_plain).passed);
        EXPECT_EQ(read(s_.trigger), "b");
        EXPECT_FALSE(exists(s_.reserved_drives));
    }
}

TEST_F(CheckTest, AHangingCheckIsKilledAtItsLimit) {
    w_->check_limit = milliseconds(500);
    // exec turns the shell into the sleep under the same pid, so the pid in the file is that of
    // the process that hangs, not of a parent waiting for it.
    stub("vorl", "echo $$ > '" + dir_ + "/pid'; exec sleep 1000");
    check_result_t r = check_once(*w_, s_.check_plain);
    EXPECT_FALSE(r.passed);
    EXPECT_GE(r.took, milliseconds(500));
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_FALSE(exists(s_.reserved_drives));
    pid_t pid = std::atoi(read(dir_ + "/pid").c_str());
    // atoi gives 0 for an empty or missing file, and kill(0, 0) would ask about the test's own
    // process group instead of the check.
    ASSERT_GT(pid, 0);
    // The killed check is reaped, now or by the next cycle.
    for (int i = 0; i < 500 && leftover_children() > 0; ++i) {
        sleep_for(milliseconds(10));
        reap_leftover_children();
    }
    EXPECT_EQ(leftover_children(), 0u);
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so -1
    // shows that the check was reaped and not merely killed.
    EXPECT_EQ(::kill(pid, 0), -1);
}

/// Holds a start back for two seconds, as a stalled file system holds the read of the program.
void stalled_start() {
    sleep_for(milliseconds(2000));
}

TEST_F(CheckTest, AStartThatHangsFailsTheCheckAtItsLimit) {
    w_->check_limit = milliseconds(300);
    write(s_.reserved_drives, "/dev/sda\n");
    set_start_delay_for_tests(&stalled_start);
    const check_run_t run = run_check(*w_, s_.check_plain);
    // The hook outlives the run, so it is cleared ahead of the assertions; otherwise later checks
    // in this process would start two seconds late as well.
    set_start_delay_for_tests(nullptr);
    EXPECT_TRUE(run.not_started);
    EXPECT_FALSE(run.passed);
    EXPECT_GE(run.took, milliseconds(300));
    // The start is held for 2000 ms and the limit is 300 ms: a time between the two shows that
    // run_check gave up waiting and did not sit the delay out.
    EXPECT_LT(run.took, milliseconds(2000));
    EXPECT_NE(run.reason.find("could not be started: no start within 300 ms"), std::string::npos)
        << run.reason;
    // The check that started late is killed and reaped by its own thread.
    sleep_for(milliseconds(2000));
}

TEST_F(WatchdogTest, TheCheckLimitFollowsTheBudgetVorlReads) {
    // The store's value by vorl's own rule (kvncdb::read_assert_limits), plus the margin.
    const std::pair<const char *, long> cases[] = {
        {"assert_budget_ms=2500\n", 7500},
        {"assert_budget_ms=30000\n", 35000},
        {"", 15000},
        {"assert_budget_ms=\n", 15000},
        {"assert_budget_ms=0\n", 15000},
        {"assert_budget_ms=10s\n", 15000},
        {"assert_budget_ms= 3000\n", 15000},
        {"assert_budget_ms=2147483647\n", 15000},
        {"assert_budget_ms=86400000\n", 86405000},
    };
    for (const auto &[text, limit] : cases) {
        SCOPED_TRACE(text);
        store(text);
        w_.emplace(s_, system_);
        ::testing::internal::CaptureStderr();
        refresh_from_files(*w_);
        ::testing::internal::GetCapturedStderr();
        // The margin is 5000 ms here, so 2500 gives 7500. An empty, zero, suffixed, space-led or
        // too large value falls back to 10000 and gives 15000, while 86400000 is still accepted.
        EXPECT_EQ(w_->check_limit, milliseconds(limit));
        // Computes the same limit through the reader vorl uses, so the table above cannot drift
        // away from vorl's own rule unnoticed.
        EXPECT_EQ(milliseconds(kvncdb::read_assert_limits(s_.store).budget_ms) + s_.check_margin,
                  milliseconds(limit));
    }
    // Read again before every check: a change applies to the next one, not from the next start.
    store("assert_budget_ms=1200\n");
    write(s_.reserved_drives, "/dev/sda\n/dev/sdb\n/dev/sdc\n");
    w_.emplace(s_, system_);
    // The stub changes the store from inside the check, after the limit for that check was taken;
    // only a later reading can see 3400.
    stub("vorl",
         "[ \"$1\" = -a ] && printf 'assert_budget_ms=3400\\n' > '" + std::string(s_.store) + "'");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    // 1200 + 5000 = 6200: three discs on the list do not lengthen the limit.
    EXPECT_EQ(w_->check_limit, milliseconds(6200));
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w_->check_limit, milliseconds(8400));
    EXPECT_NE(log.find("assert_budget_ms is now 3400 ms; a check may take 8400 ms"),
              std::string::npos)
        << log;
}

TEST_F(WatchdogTest, AStoreThatCannotBeReadIsReportedOnceAndGivesTheLongerOfTwoBudgets) {
    // While the store cannot be read vorl uses its fallback budget (10 s), and a check begun
    // under the last budget read may take that one: the limit follows the longer.
    const std::pair<const char *, milliseconds> cases[] = {
        {"assert_budget_ms=2000\n", milliseconds(15000)},
        {"assert_budget_ms=30000\n", milliseconds(35000)},
    };
    for (const auto &[text, unread_limit] : cases) {
        SCOPED_TRACE(text);
        // What was already reported is remembered per watchdog, so the second case needs a new one
        // to see its own message.
        w_.emplace(s_, system_);
        store(text);
        ::testing::internal::CaptureStderr();
        refresh_from_files(*w_);
        const milliseconds read_limit = w_->check_limit;
        ::unlink(s_.store);
        ::mkdir(s_.store, 0700);  // cannot be read as a file
        refresh_from_files(*w_);
        // A second reading of the same failure, to give a repeated message the chance to appear in
        // the log.
        refresh_from_files(*w_);
        // Fallback 10000 against the last budget read: 2000 is shorter, so 10000 + 5000 = 15000;
        // 30000 is longer, so 30000 + 5000 = 35000.
        EXPECT_EQ(w_->check_limit, unread_limit);
        ::rmdir(s_.store);
        store(text);
        refresh_from_files(*w_);
        // The longer limit lasts only while the store is unreadable: with a budget of 2000 it
        // drops from 15000 back to 7000.
        EXPECT_EQ(w_->check_limit, read_limit);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string line = "cannot read the configuration store " + std::string(s_.store) +
                                 ": Is a directory; a check may take " +
                                 std::to_string(unread_limit.count()) + " ms";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // The first and the last match are at the same place only if the line occurs once; the
        // check before it rules out that both found nothing.
        EXPECT_EQ(log.find(line), log.rfind(line)) << "reported more than once: " << log;
        EXPECT_NE(log.find("readable again"), std::string::npos) << log;
    }
}

TEST_F(WatchdogTest, CountsTheNonBlankLinesOfTheList) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"/dev/sda\n", 1},
        {"/dev/sda", 1},
        {"/dev/sda\n\n  \t\n/dev/sdb", 2},
        {"/dev/sda\n/dev/sda\n/dev/mapper/mpatha\n", 3},
    };
    for (const auto &[text, count] : cases) {
        write(s_.reserved_drives, text);
        // No case expects 99, so a call that leaves the output untouched is noticed. In the cases
        // a last line without a newline counts, a line of blanks does not, and a disc named twice
        // counts twice.
        size_t counted = 99;
        EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), 0);
        EXPECT_EQ(counted, count) << "list: '" << text << "'";
    }
    size_t counted = 99;
    ::unlink(s_.reserved_drives);
    // A list that does not exist is an empty one: count 0 and no error.
    EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), 0);
    EXPECT_EQ(counted, 0u);
    // Beyond the size limit the count stops, and says so.
    std::string big;
    while (big.size() < list_count_limit + 4096) {
        big += "/dev/sdx\n";
    }
    write(s_.reserved_drives, big);
    EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), EFBIG);
    // Each line is 9 bytes, so at most limit / 9 whole lines fit; the 1 allows for a line cut off
    // at the limit.
    EXPECT_LE(counted, list_count_limit / 9 + 1);
    ::unlink(s_.reserved_drives);
    ::mkdir(s_.reserved_drives, 0700);
    EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), EISDIR);
}

TEST_F(WatchdogTest, AListThatCannotBeCountedNeitherStopsNorPassesTheWatch) {
    s_.files_bound = milliseconds(500);
    const std::string name = "@quickstop_test_count." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    w_->notifier = service_notifier(name);
    // An earlier reading still blocked on a stalled file system: the cycle does not wait for it
    // and starts no second one.
    std::promise<void> release;
    // A shared_future can be copied, so the blocked job holds its own copy and does not depend on
    // the lambda that started it.
    std::shared_future<void> released = release.get_future().share();
    std::thread blocked([&] {
        w_->file_reader.call<int>(
            [released] {
                released.wait();
                return 0;
            },
            milliseconds(0));
    });
    for (int i = 0; i < 500 && !w_->file_reader.busy(); ++i) {
        sleep_for(milliseconds(2));
    }
    // Joins the thread that made the call, not the job: with a bound of 0 ms the call gives up at
    // once, while the job goes on waiting for the release.
    blocked.join();
    ASSERT_TRUE(w_->file_reader.busy());
    // The list itself is in order, so the missing count further down can only come from the busy
    // reader.
    write(s_.reserved_drives, "/dev/sda\n");
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    EXPECT_TRUE(check_once(*w_, s_.check_plain).passed);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(w_->reserved_discs.has_value());
    EXPECT_NE(log.find("gave no answer within 500 ms"), std::string::npos) << log;
    char buf[512];
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    // An unknown count is shown as "?", not as 0. Only the beginning is compared, up to the start
    // of the text that follows the counts.
    const std::string unknown = "WATCHDOG=1\nSTATUS=discs watched: ? reserved, ? registered; las";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, unknown.size()), unknown);
    release.set_value();
    // The refresh below would find the reader still busy if it ran before the released job had
    // ended, so this waits up to 500 times 2 ms.
    for (int i = 0; i < 500 && w_->file_reader.busy(); ++i) {
        sleep_for(milliseconds(2));
    }
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w_->reserved_discs, std::optional<size_t>(1));
}

TEST_F(WatchdogTest, BothListsAreCountedAndAFailedCountIsReportedOnceAndStopsNothing) {
    write(s_.reserved_drives, "/dev/sda\n");
    write(s_.registered_drives, "/dev/sdb\n/dev/sdc\n");
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(w_->reserved_discs, std::optional<size_t>(1));
    EXPECT_EQ(w_->registered_discs, std::optional<size_t>(2));
    // A registered-drives list that cannot be read: unknown, said once, the checks go on.
    ::unlink(s_.registered_drives);
    ::mkdir(s_.registered_drives, 0700);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        refresh_from_files(*w_);
        EXPECT_TRUE(check_once(*w_, s_.check_plain).passed);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    const std::string said =
        std::string("cannot count the discs of ") + s_.registered_drives + ": Is a directory";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(w_->reserved_discs, std::optional<size_t>(1));
    // The earlier count of 2 is dropped, not kept: a list that cannot be read has no value, which
    // differs from a count of 0.
    EXPECT_FALSE(w_->registered_discs.has_value());
    EXPECT_EQ(read(s_.trigger), "");
    // Readable again: counted again.
    ::rmdir(s_.registered_drives);
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w_->registered_discs, std::optional<size_t>(0));
}

}  // namespace
}  // namespace quickstop
