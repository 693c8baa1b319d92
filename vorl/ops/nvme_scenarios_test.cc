// The reservation commands on an NVMe namespace: every command through the dispatcher and the
// assertion, against a software namespace shared by hosts with their own host identifiers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/dispatcher.h"
#include "host/reserved_drives.h"
#include "ops/assert_reservations.h"
#include "run_fixture.h"
#include "soft_nvme_target.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_nvme::soft_nvme_namespace;

/// `key` as the little-endian number NVMe data structures hold.
std::vector<uint8_t> wire(const pgr3_key_t &key) {
    // The array holds the key with its most significant byte first, so reading it backwards gives
    // the wire order: 70 00 00 00 00 00 00 01 becomes 01 00 00 00 00 00 00 70.
    return {key.rbegin(), key.rend()};
}

// Builds the expected payload of the two-key commands. The order of the arguments matters: the
// sender's current key goes first, the new key or the key to pre-empt second.
std::vector<uint8_t> cat(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

/// One host: its key, its controller to the namespace and its run options.
struct host_t {
    pgr3_key_t key{};
    // Index the namespace gave this host; the tests compare it with the holder and look up
    // registrations by it. It stays -1 until init_host runs.
    int host = -1;
    // Index of the controller that init_host added. use_path does not update it, so my_path()
    // keeps naming the first controller after a switch to another.
    int path = -1;
    run_t opts;
    disk_device_t dev;
};

// Two hosts share one software namespace, which gtest builds anew for each test. Tests either go
// through run() or set the namespace's state directly, then compare its state, its command log and
// the printed messages.
class NvmeScenarioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_run_files();
        std::error_code ec;
        // Static because file_paths keeps only the pointer from c_str(); a local string would
        // leave it dangling once SetUp returns.
        static const std::string store = (run_dir() / "kvncdb.conf").string();
        file_paths.kvncdb_store = store.c_str();
        // Settings left in the store by an earlier test, such as a shortened assertion budget,
        // must not carry over into this one.
        std::filesystem::remove(store, ec);
        init_host(me, kHostKey, ns.add_host());
        init_host(them, kOtherKey, ns.add_host());
    }

    // Gives the host its key and a first controller. The index must come from add_host() on the
    // same namespace, because the controller is attached to that host.
    void init_host(host_t &host, const pgr3_key_t &key, int index) {
        host.key = key;
        host.host = index;
        host.path = ns.add_controller(index);
        use_path(host, host.path);
    }

    /// Makes controller `path` the disc `host` works on.
    void use_path(host_t &host, int path) {
        host.dev = make_disk_device(ns.path(path).c_str());
        // The run options point into the same host_t, so a copied host_t would still work on the
        // device of the one it was copied from. Later calls replace the device in place and the
        // pointer stays good.
        host.opts.current_device = &host.dev;
    }

    /// Runs command `name` as `host` through the dispatcher; returns its code and the messages.
    exit_t run(host_t &host, const char *name, std::vector<std::string> *msgs = nullptr) {
        // Both hosts run in this one process, so the key has to follow the host before each
        // command; otherwise a command run as them could go out under the key of me.
        if (can_switch_host_key()) {
            switch_host_key(host.key);
        }
        host.opts.command = command_named(name);
        ::testing::internal::CaptureStdout();
        // No assertion may return between the start and the end of the capture: gtest allows one
        // stdout capture at a time, and the next run() would abort on a capture still open.
        const exit_t code = open_and_run_command(&host.opts);
        const auto out = messages(::testing::internal::GetCapturedStdout());
        if (msgs != nullptr) {
            *msgs = out;
        }
        // Checked after each command, whether it succeeded or failed: the device's descriptor must
        // be closed again, or the next command would start with an open one.
        EXPECT_EQ(host.dev.fd.get(), -1);
        return code;
    }

    /// The Acquire, Release or Register commands the namespace received.
    std::vector<soft_nvme::command_t> sent(uint8_t opcode) const { return ns.commands(opcode); }

    /// Runs the assertion as this host in the death-test child, its output in `report_path`.
    void run_assertion() {
        // The death-test child has its own memory, so its messages reach the parent through a
        // file, which report() reads once the child has ended.
        stdout_into_file(report_path());
        if (can_switch_host_key()) {
            // An earlier run() as them leaves the other key in force, and the child starts from
            // that state. The assertion has to look for this host's key.
            switch_host_key(kHostKey);
        }
        // EXPECT_EXIT needs the child to end here with the assertion's result as its exit code;
        // returning from this method would fail the death test.
        end_as_main_does(assert_reservations(me.opts.settings));
    }

    static std::string report_path() { return (run_dir() / "nvme_assert_report").string(); }

    static std::vector<std::string> report() {
        std::ifstream in(report_path());
        std::stringstream text;
        text << in.rdbuf();
        return messages(text.str(), true);
    }

    std::string my_path() const { return ns.path(me.path); }

    soft_nvme_namespace ns;
    host_t me;
    host_t them;
};

TEST_F(NvmeScenarioTest, ReserveRegistersAndAcquiresWithTheNvmeTypeCode) {
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_RESERVE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, my_path() + ": successfully reserved."))
        << testing::PrintToString(msgs);
    EXPECT_EQ(ns.holder(), std::optional<int>(me.host));
    EXPECT_EQ(ns.type(), soft_nvme::kWERO);
    EXPECT_EQ(ns.registration(me.host), kHostKey);
    // The namespace joins the reserved-drives list that the assertion checks.
    ::testing::internal::CaptureStdout();
    // The reserve leaves its list change in the run's state, and the file is read only after this
    // merge. The capture around it keeps the merge's output out of the test's own.
    me.opts.state.reserved_changes.merge_locked(true);
    ::testing::internal::GetCapturedStdout();
    std::ifstream list(file_paths.reserved_drives);
    std::string listed;
    std::getline(list, listed);
    EXPECT_EQ(listed, my_path());

    const auto registers = sent(soft_nvme::kRegister);
    ASSERT_EQ(registers.size(), 1u);
    // Action 0 in the low bits is a plain registration, and the clear top bits leave persistence
    // through power loss unchanged.
    EXPECT_EQ(registers[0].cdw10, 0u);
    EXPECT_EQ(registers[0].nsid, 1u);
    // Sixteen bytes: the current key, zero because this host has no registration yet, then the new
    // key in little-endian order.
    EXPECT_EQ(registers[0].data_out, cat(std::vector<uint8_t>(8, 0), wire(kHostKey)));
    const auto acquires = sent(soft_nvme::kAcquire);
    ASSERT_EQ(acquires.size(), 1u);
    // The type sits in bits 8 to 15 and the action in the lowest bits, so 0x0300 is type 3, Write
    // Exclusive - Registrants Only, with action 0, Acquire. SCSI numbers the same type 5, so a
    // code passed through untranslated would show here.
    EXPECT_EQ(acquires[0].cdw10, 0x0300u);
    // The second key names a registrant to pre-empt. A plain acquire has none, so it is zero.
    EXPECT_EQ(acquires[0].data_out, cat(wire(kHostKey), std::vector<uint8_t>(8, 0)));
    // Every report asks for extended data structures.
    for (const auto &report : sent(soft_nvme::kReport)) {
        EXPECT_EQ(report.cdw11, 1u);
        // NVMe counts the transfer in four-byte words, less one: 4096 bytes are 1024 words, sent
        // as 1023.
        EXPECT_EQ(report.cdw10, 4096u / 4 - 1);
    }
}

TEST_F(NvmeScenarioTest, EveryTypeIsPlacedWithItsNvmeCodeAndReleasedAgain) {
    // -t rows in table order and the NVMe codes the namespace must hold.
    const uint8_t nvme_codes[] = {soft_nvme::kWE,   soft_nvme::kEA,   soft_nvme::kWERO,
                                  soft_nvme::kEARO, soft_nvme::kWEAR, soft_nvme::kEAAR};
    // Each round needs the release of the one before: a reservation left in place would make the
    // next reserve meet a different type. The row picks both the setting and the expected code, so
    // the array must keep the table's order.
    for (int32_t row = 0; row < 6; ++row) {
        SCOPED_TRACE(row);
        me.opts.settings.PR_code_type_index = row;
        std::vector<std::string> msgs;
        EXPECT_EQ(run(me, "MHIOCPGR3_RESERVE", &msgs), e_ok) << testing::PrintToString(msgs);
        EXPECT_EQ(ns.type(), nvme_codes[row]);
        EXPECT_EQ(run(me, "MHIOCPGR3_RELEASE", &msgs), e_ok) << testing::PrintToString(msgs);
        // Type 0 is how the namespace says that no reservation is held.
        EXPECT_EQ(ns.type(), 0);
    }
}

TEST_F(NvmeScenarioTest, PersistThroughPowerLossIsAskedForWithTheRegistration) {
    me.opts.settings.APTPL = true;
    EXPECT_EQ(run(me, "MHIOCPGR3_RESERVE"), e_ok);
    EXPECT_TRUE(ns.persist_through_power_loss());
    // The top two bits, both set, ask for the registration to persist through power loss. The low
    // bits stay 0, so it is still the plain register action; without the setting the whole word is
    // 0.
    EXPECT_EQ(sent(soft_nvme::kRegister).at(0).cdw10, 0xc0000000u);
}

TEST_F(NvmeScenarioTest, ReserveOfANamespaceHeldByAnotherHostIsRefused) {
    // Setting the state directly stands for an earlier run by the other host and does not depend
    // on the dispatcher working for it.
    ns.set_registration(them.host, kOtherKey);
    ns.set_reservation(them.host, soft_nvme::kWERO);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_RESERVE", &msgs), e_error);
    EXPECT_TRUE(has_message(msgs, my_path() + ": PGR3 reserve failed: status 12 (Reservation "
                                              "Conflict)."))
        << testing::PrintToString(msgs);
    EXPECT_EQ(ns.holder(), std::optional<int>(them.host));
    // Registering comes before acquiring, and a refused acquire does not undo it: the host stays
    // registered without holding the namespace.
    EXPECT_EQ(ns.registration(me.host), kHostKey);
}

TEST_F(NvmeScenarioTest, TakePreemptsAndAbortsTheOtherHost) {
    ns.set_registration(them.host, kOtherKey);
    ns.set_reservation(them.host, soft_nvme::kWERO);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, "PREEMPT_CLEAR successfully took reservation."))
        << testing::PrintToString(msgs);
    EXPECT_EQ(ns.holder(), std::optional<int>(me.host));
    EXPECT_EQ(ns.registered_keys(), std::vector<pgr3_key_t>{kHostKey});
    const auto acquires = sent(soft_nvme::kAcquire);
    // One command both removes the other key and moves the reservation; no plain acquire goes
    // before or after it.
    ASSERT_EQ(acquires.size(), 1u);
    // Type 3 again, now with action 2, Preempt and Abort, which also aborts the commands of the
    // host that loses its registration.
    EXPECT_EQ(acquires[0].cdw10, 0x0302u);
    // This host's own key comes first and the victim's second. Swapped, the command would present
    // a key this host is not registered with.
    EXPECT_EQ(acquires[0].data_out, cat(wire(kHostKey), wire(kOtherKey)));

    // The host that lost it cannot take it back: its key is gone, so is its registration.
    EXPECT_EQ(run(them, "MHIOCPGR3_RESERVE", &msgs), e_error);
    EXPECT_EQ(ns.holder(), std::optional<int>(me.host));
}

TEST_F(NvmeScenarioTest, TakeOfANamedKeyRemovesOnlyThatKey) {
    const int third = ns.add_host();
    ns.set_registration(me.host, kHostKey);
    ns.set_registration(them.host, kOtherKey);
    ns.set_registration(third, kThirdKey);
    ns.set_reservation(them.host, soft_nvme::kWERO);
    // The named key belongs to a registrant that does not hold the reservation, so the take
    // removes the key and leaves the holder alone; hence the message speaks of a removed key, not
    // of a taken reservation.
    me.opts.settings.pgr3_take_key = kThirdKey;
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, "PREEMPT_CLEAR successfully removed key."))
        << testing::PrintToString(msgs);
    EXPECT_EQ(ns.registered_keys(), (std::vector<pgr3_key_t>{kHostKey, kOtherKey}));
    EXPECT_EQ(ns.holder(), std::optional<int>(them.host));

    // Now the named key is the holder's: pre-empting it passes the reservation to this host as
    // well as removing the key.
    me.opts.settings.pgr3_take_key = kOtherKey;
    EXPECT_EQ(run(me, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_EQ(ns.holder(), std::optional<int>(me.host));
    EXPECT_EQ(ns.registered_keys(), std::vector<pgr3_key_t>{kHostKey});
}

TEST_F(NvmeScenarioTest, TheHolderRemovesARegistrantsKey) {
    ns.set_registration(me.host, kHostKey);
    ns.set_registration(them.host, kOtherKey);
    ns.set_reservation(me.host, soft_nvme::kWERO);
    me.opts.settings.pgr3_take_key = kOtherKey;
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_EQ(ns.registered_keys(), std::vector<pgr3_key_t>{kHostKey});
    // Pre-empting a mere registrant must not cost the holder its own reservation.
    EXPECT_EQ(ns.holder(), std::optional<int>(me.host));
}

TEST_F(NvmeScenarioTest, AHoldersPreemptThatKeepsTheOtherKeyIsNoFence) {
    // The kernel's target up to 6.17 answers the holder's pre-empt of a registrant's key with
    // success and keeps the key: the take must not report a fence that did not happen.
    ns.set_holder_preempt_changes_type_only(true);
    ns.set_registration(me.host, kHostKey);
    ns.set_registration(them.host, kOtherKey);
    ns.set_reservation(me.host, soft_nvme::kWERO);
    me.opts.settings.pgr3_take_key = kOtherKey;
    std::vector<std::string> msgs;
    // The device's status alone says success here, so the failure can only come from finding the
    // key still among the registered ones.
    EXPECT_NE(run(me, "MHIOCPGR3_TAKE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, "device [" + my_path() + "] accepted the removal of key [" +
                                      kOtherKeyText +
                                      "] but the key is still registered: nothing was fenced"))
        << testing::PrintToString(msgs);
    EXPECT_EQ(ns.registered_keys(), (std::vector<pgr3_key_t>{kHostKey, kOtherKey}));
}

TEST_F(NvmeScenarioTest, ReleaseSendsTheTypeThenUnregistersTheKey) {
    ns.set_registration(me.host, kHostKey);
    ns.set_reservation(me.host, soft_nvme::kWERO);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_RELEASE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, my_path() + ": successfully released."))
        << testing::PrintToString(msgs);
    EXPECT_FALSE(ns.holder());
    const auto releases = sent(soft_nvme::kRelease);
    ASSERT_EQ(releases.size(), 1u);
    // The type travels with the release, again 3 in bits 8 to 15 with action 0, because NVMe
    // requires it to match the type of the reservation being released.
    EXPECT_EQ(releases[0].cdw10, 0x0300u);
    EXPECT_EQ(releases[0].data_out, wire(kHostKey));
    // The registration goes too: Register with action Unregister and the current key.
    EXPECT_FALSE(ns.registration(me.host));
    const auto registers = sent(soft_nvme::kRegister);
    // Guards the back() calls below, which are undefined on an empty list. The last Register is
    // the one of interest, since unregistering is the final step.
    ASSERT_FALSE(registers.empty());
    EXPECT_EQ(registers.back().cdw10, 1u);
    // The current key proves the registration to remove; the new key has no meaning for this
    // action and is zero.
    EXPECT_EQ(registers.back().data_out, cat(wire(kHostKey), std::vector<uint8_t>(8, 0)));
}

TEST_F(NvmeScenarioTest, StatusShowsIdentityKeysHolderAndType) {
    // The names are longer than the SCSI-sized fields of the banner and get cut: 16 characters
    // leave "Linux nvmet name", and 4 characters leave "6.17" of the revision.
    ns.set_identity("Linux nvmet namespace", "0123456789abcdef", "6.17.13+");
    ns.set_registration(them.host, kOtherKey);
    ns.set_registration(me.host, kHostKey);
    ns.set_reservation(them.host, soft_nvme::kWERO);
    ns.set_generation(9);
    std::vector<std::string> msgs;
    run(me, "MHIOCPGR3_STATUS", &msgs);
    for (const std::string &line : {
             "Status for " + my_path() + " [NVMe namespace 1]",
             std::string("    Vendor   NVMe    "),
             std::string("    Product  Linux nvmet name "),
             std::string("    Revision 6.17 "),
             std::string("Keys registered on disk:"),
             std::string("    [") + kOtherKeyText + "]",
             std::string("    [") + kHostKeyText + "] - this hosts key",
             std::string("Disk is reserved by key [") + kOtherKeyText + "] - NOT this host",
             std::string("    Generation: 9"),
             std::string("    Type:       Write Exclusive - Registrants Only [WERO]"),
         }) {
        // Each line is looked for on its own, so the order of the lines is not checked.
        EXPECT_TRUE(has_message(msgs, line)) << line << "\n" << testing::PrintToString(msgs);
    }
    // The banner is the namespace's: no SCSI device type, no SCSI generic driver.
    for (const std::string &line : msgs) {
        EXPECT_EQ(line.find("PGR3 device"), std::string::npos) << line;
        EXPECT_EQ(line.find("SG driver"), std::string::npos) << line;
    }
}

TEST_F(NvmeScenarioTest, StatusOfAnAllRegistrantsReservation) {
    ns.set_registration(them.host, kOtherKey);
    ns.set_registration(me.host, kHostKey);
    // With this type every registrant holds the reservation, so the status must not single out the
    // host that placed it.
    ns.set_reservation(them.host, soft_nvme::kEAAR);
    std::vector<std::string> msgs;
    run(me, "MHIOCPGR3_STATUS", &msgs);
    EXPECT_TRUE(has_message(msgs, "Disk is reserved by all registrants - this host is registered"))
        << testing::PrintToString(msgs);
    EXPECT_TRUE(has_message(msgs, "    Type:       Exclusive Access - All Registrants [EAAR]"));
}

TEST_F(NvmeScenarioTest, ARegistrationThroughOneControllerCoversTheHostsOthers) {
    // Same host, hence the same host identifier. NVMe ties a registration to that identifier and
    // not to the controller it was sent through.
    const int second = ns.add_controller(me.host);
    EXPECT_EQ(run(me, "MHIOCPGR3_RESERVE"), e_ok);
    ns.clear_log();
    use_path(me, second);
    std::vector<std::string> msgs;
    EXPECT_EQ(run(me, "MHIOCPGR3_RESERVE", &msgs), e_ok);
    EXPECT_TRUE(has_message(msgs, ns.path(second) + ": successfully reserved."));
    // Nothing new was registered or acquired: the host already holds it through the first.
    EXPECT_EQ(ns.registrants().size(), 1u);
    EXPECT_EQ(ns.holder(), std::optional<int>(me.host));
}

TEST_F(NvmeScenarioTest, AssertionPassesForAHeldNamespaceThroughEitherController) {
    const int second = ns.add_controller(me.host);
    ns.set_registration(me.host, kHostKey);
    ns.set_reservation(me.host, soft_nvme::kWERO);
    // Both paths are listed, so the assertion has to find this host's registration and reservation
    // through each of them.
    write_reserved_drives({my_path(), ns.path(second)});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NvmeScenarioTest, AssertionFailsAfterATakeByAnotherHost) {
    ns.set_registration(me.host, kHostKey);
    ns.set_registration(them.host, kOtherKey);
    ns.set_reservation(me.host, soft_nvme::kWERO);
    // The take runs in the parent before the child starts, so the child sees the namespace as the
    // other host left it.
    EXPECT_EQ(run(them, "MHIOCPGR3_TAKE"), e_ok);
    write_reserved_drives({my_path()});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "*** RESERVATION TAKEN: device [" + my_path() +
                                       "] is reserved under key [" + kOtherKeyText +
                                       "], not this host's"))
        << testing::PrintToString(lines);
    EXPECT_TRUE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + my_path() + "]"));
}

TEST_F(NvmeScenarioTest, AssertionRidesOutTransientPathErrorsAndFailsOnALostReservation) {
    ns.set_registration(me.host, kHostKey);
    ns.set_reservation(me.host, soft_nvme::kWERO);
    write_reserved_drives({my_path()});
    // A controller reconnecting, then an ANA transition: reissued, the reservation is kept.
    ns.reply_status(soft_nvme::kHostPathError, 2);
    ns.reply_status(soft_nvme::kAnaTransition, 1);
    // Together with the two status faults this makes four failures in all, 2 + 1 + 1, before the
    // namespace answers normally.
    ns.fail_request(EINTR, 1);
    {
        // The reissue messages are looked for below, so the level is raised for this run. The
        // guard's scope ends before the second assertion, and the child inherits the level in
        // force when it starts.
        debug_level_guard debug(1);
        EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
    }
    const auto lines = report();
    for (const char *reissued :
         {"NVMe request failed: errno 4", "NVMe status 0x370 Host Pathing Error",
          "NVMe status 0x303 Asymmetric Access Transition"}) {
        const bool seen = std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
            // rfind with position 0 matches only at the start of the line, so this tests for a
            // prefix.
            return line.rfind(std::string(reissued) + " on command", 0) == 0 &&
                   line.find("reissuing it") != std::string::npos;
        });
        EXPECT_TRUE(seen) << reissued << "\n" << testing::PrintToString(lines);
    }

    // A namespace disabled and enabled again on the kernel's target has lost its state.
    ns.clear_faults();
    // The child used up the faults in its own copy of the namespace, while the parent's copy still
    // had them queued; they are cleared first so that the second run fails for the lost state
    // alone.
    ns.drop_state();
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(has_message(
        report(), "*** RESERVATION GONE: device [" + my_path() + "] has no reservation holder"))
        << testing::PrintToString(report());
}

TEST_F(NvmeScenarioTest, AssertionFailsWhenTheHostIdentifierChangedUnderItsKey) {
    // The key is listed and holds the reservation, but under the identifier the host had when
    // it registered; reconnected with another one, its writes are refused.
    const int earlier_self = ns.add_host();
    // Only the identifier differs: the key is this host's and holds the reservation, so a check
    // that compared keys alone would pass. The path in the list belongs to me.host, which has no
    // registration.
    ns.set_registration(earlier_self, kHostKey);
    ns.set_reservation(earlier_self, soft_nvme::kWERO);
    write_reserved_drives({my_path()});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(has_message(report(), std::string("*** PATH NOT REGISTERED: key [") + kHostKeyText +
                                          "] is listed on device [" + my_path() +
                                          "] but this path holds no registration"))
        << testing::PrintToString(report());
}

}  // namespace

}  // namespace vorl
