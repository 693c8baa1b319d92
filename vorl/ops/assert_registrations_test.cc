// The assertion over the registered-drives list, and the path probe of reserved discs.
#include "ops/assert_registrations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ops/assert_reservations.h"
#include "run_fixture.h"
#include "unknown_line.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

/// Where the assertion's child writes its output and the request count of the unit.
std::string g_report;
// A global because the exit hook is a plain function that receives only an int. It is set in the
// child by run_assertion() and does not own the unit.
const soft_scsi::soft_scsi_target *g_unit = nullptr;

// Runs as the child ends. The child works on its own copy of the unit, so the parent's request log
// does not show what was sent; the count is passed back through the report file instead. Appending
// keeps the output already written there.
void append_request_count(int) {
    FILE *f = std::fopen(g_report.c_str(), "a");
    if (f != nullptr) {
        std::fprintf(f, "requests %zu\n", g_unit != nullptr ? g_unit->log().size() : 0);
        std::fclose(f);
    }
}

// Each run of the assertion ends its process, so it takes place in a death-test child. The parent
// then judges it by its exit status and by the report file, which holds the child's messages and
// request count.
class RegistrationAssertTest : public pgr3_fixture {
  protected:
    // The report and the settings store are removed before each test, so neither old lines nor a
    // budget written by another test can affect it.
    void SetUp() override {
        pgr3_fixture::SetUp();
        g_report = (run_dir() / "registration_report").string();
        std::remove(g_report.c_str());
        // Static because file_paths keeps only the character pointer, which must stay valid after
        // SetUp returns.
        static const std::string store = (run_dir() / "kvncdb.conf").string();
        file_paths.kvncdb_store = store.c_str();
        std::remove(store.c_str());
    }

    static std::string registered_file() { return (run_dir() / kRegisteredDrivesName).string(); }

    /// Runs the assertion in the death-test child, its standard output in the report; the
    /// request count of `unit` (default: the fixture's) is appended when the child ends.
    void run_assertion(const soft_scsi::soft_scsi_target *unit = nullptr) {
        // The unit, the redirected output and the hook must all be in place before the assertion
        // starts, since the process ends in the last line and nothing after it would run.
        g_unit = unit != nullptr ? unit : &lun;
        stdout_into_file(g_report);
        assert_set_exit_hook(append_request_count);
        end_as_main_does(assert_reservations(opts.settings));
    }

    // Meant for the parent, once the child has ended. A report that was never written reads as
    // empty text, so a search for a message then fails.
    static std::vector<std::string> report() {
        std::ifstream in(g_report);
        std::stringstream text;
        text << in.rdbuf();
        return messages(text.str());
    }

    // Repeats the wording of report_lost_registration() for the fixture's own disc, so a change of
    // that text has to be made here too.
    std::string lost_line() const {
        return std::string("*** REGISTRATION LOST: key [") + kHostKeyText +
               "] no longer registered on device [" + lun.path(self) + "]";
    }
    std::string unregistered_path_line() const {
        return std::string("*** PATH NOT REGISTERED: key [") + kHostKeyText +
               "] is listed on device [" + lun.path(self) + "] but this path holds no registration";
    }
};

// A registrant is judged by its own key and path, not by who holds the reservation. Both failing
// rows exit with 1; the path line and the number of requests tell them apart.
TEST_F(RegistrationAssertTest, RegistrantIsWatchedForItsKeyAndItsPath) {
    struct row_t {
        const char *name;
        bool key_on_this_path;
        bool key_on_another_path;  // a second nexus of this host
        int status;
        bool path_line;
        const char *requests;  // READ KEYS, then the probe when the key is listed
    };
    const row_t rows[] = {
        {"registered, another host holds", true, false, 0, false, "requests 2"},
        {"key removed (fenced)", false, false, 1, false, "requests 1"},
        {"key listed for another path only", false, true, 1, true, "requests 2"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        // A new unit for each row, so keys and logged requests start from nothing.
        soft_scsi::soft_scsi_target unit;
        const auto [me, me_again, them] =
            this_host_on_two_paths(unit, row.key_on_this_path, row.key_on_another_path);
        // The holder is the other host in each row, including the one that must pass.
        unit.set_reservation(them, kTypeWERO);
        write_lines(registered_file(), {unit.path(me)});
        EXPECT_EXIT(run_assertion(&unit), ::testing::ExitedWithCode(row.status), "");
        const auto lines = report();
        const std::string lost = std::string("*** REGISTRATION LOST: key [") + kHostKeyText +
                                 "] no longer registered on device [" + unit.path(me) + "]";
        // Compares in both directions: the line must be there when the status is 1 and absent when
        // it is 0.
        EXPECT_EQ(has_message(lines, lost), row.status == 1) << testing::PrintToString(lines);
        EXPECT_EQ(has_message(lines, std::string("*** PATH NOT REGISTERED: key [") + kHostKeyText +
                                         "] is listed on device [" + unit.path(me) +
                                         "] but this path holds no registration"),
                  row.path_line);
        EXPECT_TRUE(has_message(lines, row.requests)) << testing::PrintToString(lines);
        // Only the reservation lines of a reserved disc say "RESERVATION".
        for (const std::string &line : lines) {
            EXPECT_EQ(line.find("RESERVATION CONFLICT"), std::string::npos) << line;
        }
    }
}

// A failed read is repeated until the budget ends, and only then is the disc reported: first as
// unknown with the last error, then as lost.
TEST_F(RegistrationAssertTest, UnreadableKeysCountAsLostOnlyAfterTheBudget) {
    lun.set_registration(self, kHostKey);
    // Matches READ KEYS alone, the first request of a registrant's check, so the check gets no
    // further than its key list. EIO is the "errno 5" expected below.
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
    write_lines(registered_file(), {lun.path(self)});
    // The child reads its budget from this store. The same 300 must appear in the message, which
    // shows that the setting was used, and it keeps the test short.
    std::ofstream(file_paths.kvncdb_store) << "assert_budget_ms=300\n";
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    const auto first =
        find_unknown_line(lines,
                          "*** REGISTRATION UNKNOWN: could not read registration on device [" +
                              lun.path(self) + "] within 300 ms: ",
                          "SG_IO request failed: errno 5");
    ASSERT_NE(first, lines.end()) << testing::PrintToString(lines);
    // There must be a line after the one found before it can be read. The lost line has to be the
    // very next one.
    ASSERT_NE(first + 1, lines.end());
    EXPECT_EQ(*(first + 1), lost_line());
}

// Faults are set on both steps of the check, the key list and the probe, which is a PR OUT. Each
// has a small count, so it runs out within the budget and a good answer follows.
TEST_F(RegistrationAssertTest, TransientAnswersNeverFenceARegistrant) {
    lun.set_registration(self, kHostKey);
    lun.set_registration(other, kOtherKey);
    lun.set_reservation(other, kTypeWERO);
    lun.unit_attention(2, soft_scsi::match_prin());
    // Matches any request, so which step meets the busy status depends on the order in which the
    // faults are used up.
    lun.reply_status(soft_scsi::kBusy, 2, soft_scsi::kAnyRequest);
    lun.host_error(0x0e, 1, soft_scsi::match_prout());
    lun.unit_attention(1, soft_scsi::match_prout());
    write_lines(registered_file(), {lun.path(self)});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(has_message(report(), lost_line()));
}

// A missing list of reserved drives is no error when there are registered ones.
TEST_F(RegistrationAssertTest, RegistrantListAloneIsCheckedWithoutAReservedList) {
    lun.set_registration(self, kHostKey);
    // The empty second line must be skipped: the count stays at the two requests of one disc.
    write_lines(registered_file(), {lun.path(self), ""});
    // Guards the premise of the test, because a reserved list left in place would make it prove
    // something else.
    ASSERT_FALSE(std::filesystem::exists(file_paths.reserved_drives));
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(has_message(report(), "requests 2"));
}

// The reservation check takes precedence for a disc in both lists. A second check of it as a
// registrant would raise the count above 2.
TEST_F(RegistrationAssertTest, DiscInBothListsIsCheckedOnceForItsReservation) {
    reserve_for(self, kHostKey);
    write_lines(file_paths.reserved_drives, {lun.path(self)});
    write_lines(registered_file(), {lun.path(self)});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
    // READ RESERVATION and the probe: no READ KEYS of a second check.
    EXPECT_TRUE(has_message(report(), "requests 2"));
}

TEST_F(RegistrationAssertTest, NamesDifferingInLetterCaseAreTwoDiscsBothChecked) {
    // Linux names are case-sensitive: dataa is the reserved disc, dataA another disc, from which
    // this host's key was removed. Only the exact name of a reserved disc is covered by its check.
    reserve_for(self, kHostKey);
    soft_scsi::soft_scsi_target fenced;
    const int me = fenced.add_path();
    fenced.set_registration(fenced.add_path(), kOtherKey);
    const std::filesystem::path names = run_dir() / "mapper";
    std::filesystem::remove_all(names);
    std::filesystem::create_directory(names);
    const std::string reserved = (names / "dataa").string();
    const std::string registered = (names / "dataA").string();
    std::filesystem::create_symlink(lun.path(self), reserved);
    std::filesystem::create_symlink(fenced.path(me), registered);
    write_lines(file_paths.reserved_drives, {reserved});
    // Listed before the reserved name and after it: the lists are matched as names.
    write_lines(registered_file(), {registered, reserved, registered});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, std::string("*** REGISTRATION LOST: key [") + kHostKeyText +
                                       "] no longer registered on device [" + registered + "]"))
        << testing::PrintToString(lines);
    // The reserved disc: READ RESERVATION and the probe, once, and nothing lost.
    EXPECT_TRUE(has_message(lines, "requests 2")) << testing::PrintToString(lines);
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("[" + reserved + "]"), std::string::npos) << line;
    }
}

// A matching holder key is not enough: the path probe must also fail the disc, although the
// reservation itself reads as held.
TEST_F(RegistrationAssertTest, ReservedDiscWhosePathIsNotRegisteredIsLost) {
    // The reservation is held under this host's key through another path (nexus) of this
    // host: READ RESERVATION shows this host as holder, but writes through this path fail.
    reserve_for(other, kHostKey);
    write_lines(file_paths.reserved_drives, {lun.path(self)});
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    const auto path_line = std::find(lines.begin(), lines.end(), unregistered_path_line());
    ASSERT_NE(path_line, lines.end()) << testing::PrintToString(lines);
    // The cause comes first and the conflict line directly after it. Here the final line is that
    // of a reserved disc, not "REGISTRATION LOST".
    ASSERT_NE(path_line + 1, lines.end());
    EXPECT_EQ(*(path_line + 1),
              "*** RESERVATION CONFLICT: lost reservation on device [" + lun.path(self) + "]");
}

// Calls the check directly, without a child, so the result codes that the exit status merges into
// 1 can be told apart. The last argument, true, asks for the check of a registrant; no reservation
// is made on these units.
TEST_F(RegistrationAssertTest, CheckOfOneRegistrantInProcess) {
    struct row_t {
        const char *name;
        bool mine_here;
        bool mine_elsewhere;
        int result;
    };
    const row_t rows[] = {
        {"registered", true, false, 0},
        {"gone", false, false, kCheckKeyGone},
        {"listed for another path", false, true, kCheckPathUnregistered},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        // Two paths to one unit are two nexuses, each with its own registration. The key list
        // covers the unit as a whole, which is why a key registered on the second path is listed
        // but does not help the first.
        const int me = unit.add_path();
        const int me_again = unit.add_path();
        if (row.mine_here) {
            unit.set_registration(me, kHostKey);
        }
        if (row.mine_elsewhere) {
            unit.set_registration(me_again, kHostKey);
        }
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        std::string detail;
        EXPECT_EQ(check_device_reservation(opts.settings, device, kHostKeyText, &detail, true),
                  row.result);
        // The check opens the device itself and must leave it closed, whatever the result.
        EXPECT_EQ(device.fd.get(), -1);
        // Read-only: READ KEYS and at most the probe, nothing registered.
        EXPECT_EQ(unit.registration(me),
                  row.mine_here ? std::optional<pgr3_key_t>(kHostKey) : std::nullopt);
        // The loop also passes with an empty log, as in the "gone" row, where the check ends
        // before the probe.
        for (const auto &r : unit.prout_log()) {
            EXPECT_EQ(r.sa_key, pgr3_key_t{});
            EXPECT_EQ(r.key, pgr3_key_t{});
        }
    }
}

}  // namespace

}  // namespace vorl
