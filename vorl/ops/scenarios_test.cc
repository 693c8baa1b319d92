// Reservation scenarios through the dispatcher on a software unit: the disc's state as the unit
// holds it, the messages, the exit codes and the reserved-drives list and file afterwards.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/dispatcher.h"
#include "host/reserved_drives.h"
#include "ops/assert_reservations.h"
#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

/// One host: its key, its path to the unit and its run options.
struct host_t {
    pgr3_key_t key;
    int nexus;
    run_t opts;
    // init_host() stores the address of this field in opts.current_device, so a host_t must stay
    // where it is once set up; a copy would still point at the device of the original.
    disk_device_t dev;
};

// Two hosts, each with its own options and device, on two paths to one software unit. A test sets
// the unit's state, issues commands with run(), then checks the unit through lun and the recorded
// change through entry_state(). Tests that look at the reserved-drives file call end_of_run()
// first, because that is the step that merges the recorded changes into it.
class ScenarioTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        // The base set-up comes first because init_host() asks lun for the path of each host.
        pgr3_fixture::SetUp();
        init_host(host_a, kHostKey, self);
        init_host(host_b, kOtherKey, other);
    }

    void init_host(host_t &host, const pgr3_key_t &key, int nexus) {
        host.key = key;
        host.nexus = nexus;
        host.dev = make_disk_device(lun.path(nexus).c_str());
        host.opts.current_device = &host.dev;
    }

    /// Runs command `name` as `host` through the dispatcher; returns its code, and the
    /// messages in `msgs`.
    exit_t run(host_t &host, const char *name, std::vector<std::string> *msgs = nullptr) {
        // The host key is shared by both hosts, so it has to be set before each command. Host A
        // also runs where the key cannot be switched, and then relies on kHostKey being in force
        // already. Any other host switches without asking, so tests that run host B need
        // can_switch_host_key() to be true; TwoHostTest checks that.
        if (&host != &host_a) {
            switch_host_key(host.key);
        } else if (can_switch_host_key()) {
            switch_host_key(kHostKey);
        }
        host.opts.command = command_named(name);
        // The capture spans just the command, so messages from the key switch do not end up in
        // msgs.
        start_capture();
        const exit_t code = open_and_run_command(&host.opts);
        const auto out = stop_capture();
        // The caller's vector is replaced, not appended to, so one vector can serve several runs
        // and holds the messages of the latest.
        if (msgs != nullptr) {
            *msgs = out;
        }
        // The dispatcher must leave the device closed whatever the command returned; this is
        // checked after every run, failed ones included.
        EXPECT_EQ(host.dev.fd.get(), -1);
        return code;
    }

    /// State of the newest in-memory entry of `host`'s disc, if any.
    static std::optional<drive_op_t> entry_state(host_t &host) {
        const drive_list_entry_t *entry =
            find_entry(host.opts.state.reserved_changes.entries(), host.dev.path.c_str());
        // No entry means that no change was recorded for the disc, which differs from an entry
        // with op_released: the latter removes the path from the file at the merge.
        if (entry == nullptr) {
            return std::nullopt;
        }
        return entry->drive_op;
    }

    /// Lines of the reserved-drives file.
    static std::vector<std::string> reserved_drives_file() {
        return read_lines(file_paths.reserved_drives);
    }

    /// Merges `host`'s in-memory changes into the file, as the end of a run does.
    void end_of_run(host_t &host) {
        // Captured and dropped, so that messages of the merge do not mix with the test's own
        // output.
        start_capture();
        host.opts.state.reserved_changes.merge_locked(host.opts.settings.quiet);
        stop_capture();
    }

    std::string path_a() const { return lun.path(self); }

    host_t host_a;
    host_t host_b;
};

// ---- One acting host; the other host's state is set on the unit ----

TEST_F(ScenarioTest, ReserveFreeDisc) {
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE", &msgs), e_ok);
    // The whole vector is compared, so an extra, missing or reordered message fails the test. The
    // key is registered before the reserve, since a unit accepts a reservation only from a
    // registered path.
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        "About to reserve disk " + path_a() + "...",
                        std::string("Registering PGR3 key [") + kHostKeyText + "] on disk",
                        path_a() + ": successfully reserved.",
                        "Disk is reserved.",
                    }));
    // holder() names the path that holds the disc and holder_key() the key it holds it with; both
    // are checked because a right key on the wrong path would be an error too.
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(lun.holder_key(), kHostKey);
    EXPECT_EQ(lun.type(), kTypeWERO);
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_reserved));
    end_of_run(host_a);
    EXPECT_EQ(reserved_drives_file(), std::vector<std::string>{path_a()});
}

TEST_F(ScenarioTest, AllRegistrantsReservationIsRecordedAndReleased) {
    // READ RESERVATION reports key 0 for these types; the disc is this host's while its key is
    // registered.
    struct row_t {
        int32_t type_index;
        uint8_t type;
    };
    // Each row pairs the index given in the settings with the type the unit must then report:
    // index 4 has to give kTypeWEAR and index 5 kTypeEAAR.
    for (const row_t row : {row_t{4, soft_scsi::kTypeWEAR}, row_t{5, soft_scsi::kTypeEAAR}}) {
        SCOPED_TRACE(static_cast<int>(row.type));
        // Drops the op_released entry that the previous row left, so the op_reserved checked below
        // can come only from this row's reserve.
        host_a.opts.state.reserved_changes.clear();
        host_a.opts.settings.PR_code_type_index = row.type_index;
        std::vector<std::string> msgs;
        EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE", &msgs), e_ok);
        EXPECT_TRUE(has_message(msgs, "Disk is reserved.")) << testing::PrintToString(msgs);
        EXPECT_EQ(lun.type(), row.type);
        EXPECT_EQ(lun.holder_key(), pgr3_key_t{});
        EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_reserved));

        // The type index set for the reserve is still in force here. It has to be, because the
        // unit refuses a release whose type differs from that of the reservation, as
        // ReleaseWithAnotherTypeIsRefused shows.
        EXPECT_EQ(run(host_a, "MHIOCPGR3_RELEASE", &msgs), e_ok);
        EXPECT_TRUE(has_message(msgs, path_a() + ": successfully released."))
            << testing::PrintToString(msgs);
        EXPECT_FALSE(lun.reserved());
        EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_released));
    }
}

TEST_F(ScenarioTest, ReserveDiscHeldByOtherHost) {
    // Sets the reservation directly on the unit, without a command, so host A has no recorded
    // change when it starts.
    reserve_for(other, kOtherKey);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE", &msgs), e_error);
    EXPECT_TRUE(has_message(msgs, path_a() + ": PGR3 reserve failed: status 12 (Reservation "
                                             "Conflict)."));
    EXPECT_TRUE(
        has_message(msgs, "ioctl(" + path_a() + ", MHIOCPGR3_RESERVE, 0) - Reservation Conflict"));
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    // The reserve registers the key first, and that registration stays on the unit although the
    // reservation itself was refused.
    EXPECT_EQ(lun.registration(self), kHostKey);
    // A refused reserve records nothing, so a merge would not add this disc to the file.
    EXPECT_FALSE(entry_state(host_a));
}

TEST_F(ScenarioTest, ReserveDiscHeldBySelf) {
    reserve_for(self, kHostKey);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE", &msgs), e_ok);
    EXPECT_EQ(msgs, (std::vector<std::string>{"About to reserve disk " + path_a() + "...",
                                              path_a() + ": successfully reserved.",
                                              "Disk is reserved."}));
    // Reserving a disc the host already holds still sends one RESERVE. The zero below counts plain
    // REGISTER alone: for a key that is already listed the path is registered again with REGISTER
    // AND IGNORE EXISTING KEY, which has its own action code.
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
    EXPECT_EQ(prout_count(PR_OUT_REGISTER), 0u);
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_reserved));
}

TEST_F(ScenarioTest, TakeFromOtherHost) {
    reserve_for(other, kOtherKey);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_TAKE", &msgs), e_ok);
    // The order matters: the other key is found, this host's key is registered, and only then is
    // the holder pre-empted, because a unit takes a preempt only from a registered path.
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        "About to take reservation on " + path_a() + "...",
                        std::string("Found key from other node [") + kOtherKeyText +
                            "] != my key [" + kHostKeyText + "]",
                        std::string("Registering PGR3 key [") + kHostKeyText + "] on disk",
                        std::string("Disk reserved by a different key [") + kOtherKeyText +
                            "] - continuing with preempt...",
                        "PREEMPT_CLEAR successfully took reservation.",
                        "Disk is reserved by this node.",
                    }));
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    // The preempt removes the registration of the old holder together with its reservation, which
    // leaves kHostKey as the single key on the unit.
    EXPECT_FALSE(lun.registration(other));
    EXPECT_EQ(lun.registered_keys(), std::vector<pgr3_key_t>{kHostKey});
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_reserved));
}

TEST_F(ScenarioTest, TakeFreeDisc) {
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs,
                            "Disk not currently reserved so nothing to preempt, running reserve "
                            "command instead..."));
    EXPECT_TRUE(has_message(msgs, "Disk is reserved by this node."));
    // Shows that the take really fell back to a reserve: with no holder there is no key to
    // pre-empt, so no PREEMPT AND ABORT may reach the unit.
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_reserved));
}

TEST_F(ScenarioTest, ReleaseByHolder) {
    reserve_for(self, kHostKey);
    // Puts the path in the file beforehand, so that the empty file at the end proves a removal and
    // not merely that nothing was added.
    write_reserved_drives({path_a()});
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RELEASE", &msgs), e_ok);
    // The release comes before the key is unregistered; the other way round the path would no
    // longer be entitled to send the release.
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        "About to release disk " + path_a() + "...",
                        path_a() + ": successfully released.",
                        std::string("Unregistering PGR3 key [") + kHostKeyText + "] from disk",
                        "Disk is not reserved.",
                    }));
    EXPECT_FALSE(lun.reserved());
    // A successful release also takes this host's key off the unit, so no registration is left.
    EXPECT_TRUE(lun.registrations().empty());
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_released));
    end_of_run(host_a);
    EXPECT_EQ(reserved_drives_file(), std::vector<std::string>{});
}

TEST_F(ScenarioTest, ReleaseWithAnotherTypeIsRefused) {
    reserve_for(self, kHostKey);
    write_reserved_drives({path_a()});
    // The reservation on the unit is of type WERO, so a release that names another type does not
    // match it and ends in a check condition.
    host_a.opts.settings.PR_code_type_index = 1;  // -t EA
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RELEASE", &msgs), e_error);
    EXPECT_TRUE(has_message(msgs, path_a() + ": release failed - Check Condition"));
    EXPECT_TRUE(has_message(msgs, "Disk is reserved."));
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    // The key is unregistered only after a successful release, so here it stays.
    EXPECT_EQ(lun.registration(self), kHostKey);
    // The disc is still held by this host, so the entry says op_reserved and the merge keeps the
    // path in the file.
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_reserved));
    end_of_run(host_a);
    EXPECT_EQ(reserved_drives_file(), std::vector<std::string>{path_a()});
}

TEST_F(ScenarioTest, ReleaseOfDiscHeldByOtherHost) {
    reserve_for(other, kOtherKey);
    write_reserved_drives({path_a()});
    std::vector<std::string> msgs;
    // The command returns e_ok although the unit still holds the reservation: the disc is not this
    // host's, so there is nothing for it to release.
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RELEASE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, std::string("*** Reservation conflict: reservation is held by a "
                                              "different key [") +
                                      kOtherKeyText + "]!"));
    EXPECT_TRUE(has_message(msgs, "Disk is reserved."));
    // The conflict is found by reading the reservation. No persistent reserve out command is sent,
    // so the other host's reservation and key are not touched.
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    // Recorded as released because this host does not hold the disc; the merge then drops the path
    // from the file.
    EXPECT_EQ(entry_state(host_a), std::optional<drive_op_t>(op_released));
    end_of_run(host_a);
    EXPECT_EQ(reserved_drives_file(), std::vector<std::string>{});
}

TEST_F(ScenarioTest, StatusThroughTheDispatcher) {
    reserve_for(self, kHostKey);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_STATUS", &msgs), e_ok);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "Status for " + path_a() + " [PGR3 device - not multipath]");
    // The report ends with the holder line, Generation, Scope and Type, so the holder line is the
    // fourth from the end. Counting from the end keeps the check independent of the number of
    // lines before it.
    EXPECT_EQ(msgs[msgs.size() - 4],
              std::string("Disk is reserved by key [") + kHostKeyText + "] - this host");
    EXPECT_EQ(msgs.back(), "    Type:       Write Exclusive - Registrants Only [WERO]");
}

TEST_F(ScenarioTest, KeyOnlyStatusThroughTheDispatcher) {
    reserve_for(other, kOtherKey);
    host_a.opts.settings.pgr3_status_key_only = true;
    host_a.opts.command = command_named("MHIOCPGR3_STATUS");
    // Does not go through run(), because the bare key is plain standard output and not a log
    // message. The captured text is read raw, and the exact comparison also proves that no banner,
    // prefix or other line was printed.
    start_capture();
    EXPECT_EQ(open_and_run_command(&host_a.opts), e_ok);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "b0b1b2b3b4b5b6b7\n");
}

TEST_F(ScenarioTest, RetriesCountedInPersistentReserveOutCommands) {
    reserve_for(other, kOtherKey);
    // Both paths are registered, so the refusals below come from the other host's reservation and
    // not from a missing registration.
    lun.set_registration(self, kHostKey);
    struct row_t {
        const char *command;
        uint32_t retry;
        uint8_t action;
        size_t sent;
    };
    // A retry count of n allows n + 1 attempts: 0 sends the command once, 3 sends it four times, 2
    // sends it three times.
    const row_t rows[] = {
        {"MHIOCPGR3_RESERVE", 0, PR_OUT_RESERVE, 1},
        {"MHIOCPGR3_RESERVE", 3, PR_OUT_RESERVE, 4},
        {"MHIOCPGR3_TAKE", 2, PR_OUT_PREEMPT_AND_ABORT, 3},
    };
    // Without this rule the preempt would succeed at the first attempt, as in TakeFromOtherHost.
    // RESERVE needs no rule, since the unit refuses it while the other host holds the disc.
    lun.reply_status(soft_scsi::kReservationConflict, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    for (const row_t &row : rows) {
        SCOPED_TRACE(std::string(row.command) + " -P " + std::to_string(row.retry));
        // prout_count() works on the log, so the commands of the previous row must go before this
        // row is counted.
        lun.clear_log();
        host_a.opts.settings.pgr3_retry = row.retry;
        EXPECT_EQ(run(host_a, row.command), e_error);
        // The key is listed: this path is registered again once, before the attempts.
        EXPECT_EQ(prout_count(), row.sent + 1);
        // One registration serves all attempts; it is not repeated with them. With a retry count
        // of 3 the unit sees 4 RESERVE commands and this one, 5 in all.
        EXPECT_EQ(prout_count(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY), 1u);
        EXPECT_EQ(prout_count(row.action), row.sent);
        EXPECT_EQ(lun.holder(), std::optional<int>(other));
    }
}

// ---- Two acting hosts ----

class TwoHostTest : public ScenarioTest {
  protected:
    void SetUp() override {
        // Asked before the base set-up, so a skipped test creates no hosts. GTEST_SKIP returns
        // from SetUp(), and the test body is then not run.
        if (!can_switch_host_key()) {
            GTEST_SKIP() << "the key file unit offers no way to switch the host key";
        }
        ScenarioTest::SetUp();
    }
};

TEST_F(TwoHostTest, ReserveTakeAndAssert) {
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE"), e_ok);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    end_of_run(host_a);
    EXPECT_EQ(reserved_drives_file(), std::vector<std::string>{path_a()});

    // B cannot reserve a disc A holds; its registration stays.
    EXPECT_EQ(run(host_b, "MHIOCPGR3_RESERVE"), e_error);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(lun.registration(other), kOtherKey);

    // A's assertion passes while it holds the disc.
    switch_host_key(kHostKey);
    // The statement runs in a child process, so its exit does not end the test and its change to
    // host_a.opts.command is not seen here. The key is switched beforehand because the last run()
    // left B's key in force and this call does not pass through run().
    EXPECT_EXIT(
        {
            host_a.opts.command = nullptr;
            end_as_main_does(assert_reservations(host_a.opts.settings));
        },
        ::testing::ExitedWithCode(0), "");

    // B takes the disc: A's key disappears from the unit.
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_b, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, std::string("Disk reserved by a different key [") + kHostKeyText +
                                      "] - continuing with preempt..."));
    // The roles are now reversed: B holds the disc and A's registration is gone, while the file
    // still lists the disc from A's earlier merge.
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_FALSE(lun.registration(self));
    EXPECT_EQ(lun.registered_keys(), std::vector<pgr3_key_t>{kOtherKey});

    // A's assertion now finds the reservation lost.
    switch_host_key(kHostKey);
    // Same call as before with the same settings; only the state of the unit has changed, and the
    // exit code goes from 0 to 1.
    EXPECT_EXIT(end_as_main_does(assert_reservations(host_a.opts.settings)),
                ::testing::ExitedWithCode(1), "");

    // A's release is refused with the conflict line and drops the disc from A's list.
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RELEASE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, std::string("*** Reservation conflict: reservation is held by a "
                                              "different key [") +
                                      kOtherKeyText + "]!"));
    end_of_run(host_a);
    EXPECT_EQ(reserved_drives_file(), std::vector<std::string>{});

    // A takes it back; B is pre-empted in turn.
    EXPECT_EQ(run(host_a, "MHIOCPGR3_TAKE"), e_ok);
    // A had no registration left after B's take, so this take had to register its key anew before
    // it could pre-empt B.
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(lun.registered_keys(), std::vector<pgr3_key_t>{kHostKey});
}

TEST_F(TwoHostTest, StaleKeyOfAPathIsReplaced) {
    // A's path registered under a key of an earlier key file; B registered before it.
    lun.set_registration(other, kOtherKey);
    // The keys are set in this order so that B's key is listed first and the stale key second; the
    // replacement has to get past a key that is not the one of A's path.
    lun.set_registration(self, kStaleKey);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE", &msgs), e_ok);
    // Each listed key is tried as the old key of A's path. The attempt with B's key does not match
    // that path, so it changes nothing and the next one, with the stale key, succeeds.
    EXPECT_TRUE(has_message(msgs, std::string("Attempt to replace [") + kOtherKeyText +
                                      "] with my key [" + kHostKeyText + "]"));
    EXPECT_TRUE(has_message(msgs, std::string("Attempt to replace [") + kStaleKeyText +
                                      "] with my key [" + kHostKeyText + "]"));
    EXPECT_EQ(lun.registration(self), kHostKey);
    // Proves that the failed attempt left B's registration alone: only the key of A's own path was
    // replaced.
    EXPECT_EQ(lun.registration(other), kOtherKey);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));

    // B, registered all along, still cannot reserve.
    EXPECT_EQ(run(host_b, "MHIOCPGR3_RESERVE"), e_error);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(TwoHostTest, ReleaseHandsTheDiscToTheOtherHost) {
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RESERVE"), e_ok);
    // The refused reserve still leaves B registered, so B is a registrant when A releases the
    // disc.
    EXPECT_EQ(run(host_b, "MHIOCPGR3_RESERVE"), e_error);
    EXPECT_EQ(run(host_a, "MHIOCPGR3_RELEASE"), e_ok);
    EXPECT_FALSE(lun.reserved());
    // A's release removes A's key alone; B's registration does not keep the disc reserved.
    EXPECT_FALSE(lun.registration(self));
    // B's next command meets the unit attention of the release; the transport re-issues it.
    EXPECT_EQ(run(host_b, "MHIOCPGR3_RESERVE"), e_ok);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_EQ(lun.holder_key(), kOtherKey);
}

}  // namespace

}  // namespace vorl
