// The reservation assertion over the reserved-drives file, against software units.
#include "ops/assert_reservations.h"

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
#include "cli/dispatcher.h"
#include "cli/run_program.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "run_fixture.h"
#include "transport/multipath/multipath_transport.h"
#include "vocabulary/run_counts.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

/// Where the assertion's child writes its output and the units' request counts.
std::string g_report_path;
/// Units whose request counts the child appends to the report when it ends.
std::vector<const soft_scsi::soft_scsi_target *> g_units;

void append_request_counts(int) {
    FILE *f = std::fopen(g_report_path.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    for (size_t i = 0; i < g_units.size(); ++i) {
        std::fprintf(f, "unit %zu requests %zu\n", i, g_units[i]->log().size());
    }
    std::fclose(f);
}

class AssertTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        g_report_path = (run_dir() / "assert_report").string();
        std::remove(g_report_path.c_str());
        g_units.clear();
        static const std::string store = (run_dir() / "kvncdb.conf").string();
        file_paths.kvncdb_store = store.c_str();
        std::remove(store.c_str());
    }

    /// Writes the configuration store.
    static void write_store(const std::string &text) {
        std::ofstream out(file_paths.kvncdb_store, std::ios::trunc);
        out << text;
    }

    /// Writes the reserved-drives file, one path per line.
    static void write_reserved_drives(const std::vector<std::string> &paths) {
        std::ofstream out(file_paths.reserved_drives, std::ios::trunc);
        for (const std::string &p : paths) {
            out << p << '\n';
        }
    }

    /// Runs the assertion in the death-test child with its standard output in the report;
    /// the request counts of `units` are appended when the child ends.
    void run_assertion(std::vector<const soft_scsi::soft_scsi_target *> units) {
        g_units = std::move(units);
        std::fflush(stdout);
        const int fd =
            ::open(g_report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            std::_Exit(90);
        }
        ::close(fd);
        assert_set_exit_hook(append_request_counts);
        end_as_main_does(assert_reservations(&opts));
    }

    /// As run_assertion, through the program's run of `vorl -a`, which also ends the process
    /// with the status of a condition that ends the run.
    void run_vorl_a(std::vector<const soft_scsi::soft_scsi_target *> units) {
        g_units = std::move(units);
        std::fflush(stdout);
        const int fd =
            ::open(g_report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            std::_Exit(90);
        }
        ::close(fd);
        char program[] = "vorl";
        char option[] = "-a";
        char *argv[] = {program, option, nullptr};
        const process_end_t end = run_program(2, argv);
        append_request_counts(end.status);
        end_as_main_does(end);
    }

    /// The report the child left: messages (debug lines too) and request counts.
    static std::vector<std::string> report() {
        std::ifstream in(g_report_path);
        std::stringstream text;
        text << in.rdbuf();
        return messages(text.str(), true);
    }
};

TEST_F(AssertTest, NoFileIsSuccessWithoutReadingTheKey) {
    std::remove(file_paths.key_file);
    debug_level_guard debug(1);
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "No reserved drives found - nothing to do."));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    // The key was never fetched: no key file made, no multipath configuration examined.
    for (const std::string &line : lines) {
        EXPECT_NE(line.rfind("Checking [", 0), 0u) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(file_paths.key_file));
}

TEST_F(AssertTest, FileOfEmptyLinesIsSuccess) {
    write_reserved_drives({"", ""});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(has_message(report(), "unit 0 requests 0"));
}

TEST_F(AssertTest, ExitStatusByDiscState) {
    struct row_t {
        const char *name;
        int holder;  // -1 none, else path: 0 this host, 1 another host
        int status;
    };
    const row_t rows[] = {
        {"held by this host", 0, 0},
        {"held by another host", 1, 1},
        {"registered, not reserved", -1, 1},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const auto [me, them] = share_between_two_hosts(unit, row.holder);
        write_reserved_drives({unit.path(me)});
        EXPECT_EXIT(run_assertion({&unit}), ::testing::ExitedWithCode(row.status), "");
        const auto lines = report();
        const std::string conflict =
            "*** RESERVATION CONFLICT: lost reservation on device [" + unit.path(me) + "]";
        EXPECT_EQ(has_message(lines, conflict), row.status == 1);
        // What was seen, for the watchdog's reason of the reset: the other key, or no holder.
        EXPECT_EQ(has_message(lines, "*** RESERVATION TAKEN: device [" + unit.path(me) +
                                         "] is reserved under key [" + kOtherKeyText +
                                         "], not this host's"),
                  row.holder == 1);
        EXPECT_EQ(has_message(lines, "*** RESERVATION GONE: device [" + unit.path(me) +
                                         "] has no reservation holder"),
                  row.holder == -1);
        // The holder was read (one READ RESERVATION); a disc this host holds is also asked
        // whether its path is registered (one REGISTER with both keys zero, refused).
        const bool held = row.status == 0;
        EXPECT_TRUE(has_message(lines, held ? "unit 0 requests 2" : "unit 0 requests 1"));
    }
}

TEST_F(AssertTest, UnreadableReservationCountsAsLostWithItsOwnLine) {
    reserve_for(self, kHostKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(1));
    write_reserved_drives({lun.path(self)});
    write_store("assert_budget_ms=300\n");
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    const std::string path = lun.path(self);
    const std::vector<std::string> expected = {
        "*** RESERVATION UNKNOWN: could not read reservation on device [" + path +
            "] within 300 ms: SG_IO request failed: errno 5",
        "*** RESERVATION CONFLICT: lost reservation on device [" + path + "]",
    };
    const auto first = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(first, lines.end()) << testing::PrintToString(lines);
    ASSERT_NE(first + 1, lines.end());
    EXPECT_EQ(*(first + 1), expected[1]);
}

TEST_F(AssertTest, LastLineIsReportedFirst) {
    // The file lists disc A then disc B; B has lost its reservation, A still holds it.
    soft_scsi::soft_scsi_target disc_a;
    soft_scsi::soft_scsi_target disc_b;
    const int a = disc_a.add_path();
    const int b = disc_b.add_path();
    const int b_other = disc_b.add_path();
    disc_a.set_registration(a, kHostKey);
    disc_a.set_reservation(a, kTypeWERO);
    disc_b.set_registration(b, kHostKey);
    disc_b.set_registration(b_other, kOtherKey);
    disc_b.set_reservation(b_other, kTypeWERO);
    write_reserved_drives({disc_a.path(a), disc_b.path(b)});

    debug_level_guard debug(1);
    EXPECT_EXIT(run_assertion({&disc_a, &disc_b}), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + disc_b.path(b) + "]"));
    // The check stops at the first lost disc in list order: A is never read.
    EXPECT_FALSE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + disc_a.path(a) + "]"));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    EXPECT_TRUE(has_message(lines, "unit 1 requests 1"));
    EXPECT_TRUE(has_message(lines, "At end of check for lost reservations, exiting [1]"));
    EXPECT_TRUE(has_message(lines, std::string("Found 2 drives to test for reservations, checking "
                                               "against this hosts key of [") +
                                       kHostKeyText + "]"));
}

TEST_F(AssertTest, EveryDiscHeldIsSuccess) {
    soft_scsi::soft_scsi_target disc_a;
    soft_scsi::soft_scsi_target disc_b;
    const int a = disc_a.add_path();
    const int b = disc_b.add_path();
    disc_a.set_registration(a, kHostKey);
    disc_a.set_reservation(a, kTypeWERO);
    disc_b.set_registration(b, kHostKey);
    disc_b.set_reservation(b, kTypeWERO);
    // A duplicate line is checked as often as it occurs.
    write_reserved_drives({disc_a.path(a), disc_b.path(b), disc_a.path(a)});
    EXPECT_EXIT(run_assertion({&disc_a, &disc_b}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    // Each check is the holder and the path probe.
    EXPECT_TRUE(has_message(lines, "unit 0 requests 4"));
    EXPECT_TRUE(has_message(lines, "unit 1 requests 2"));
}

TEST_F(AssertTest, DiscThatCannotBeOpenedCountsAsHeld) {
    reserve_for(self, kHostKey);
    const std::string missing = (run_dir() / "no-such-disc").string();
    write_reserved_drives({lun.path(self), missing});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "Cannot open device [" + missing + "] continuing to next"));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 2"));
}

// ---------------------------------------------------------------------------------------------
// A reserved-drives list that exists but cannot be read in full ends the run with 2: no disc is
// checked, none passes for held.

int injected_errno = 0;

int open_failing(const char *, int) {
    errno = injected_errno;
    return -1;
}

/// Gives the file's first bytes, then fails: a read error part-way through the list.
ssize_t read_failing_after_some(int fd, void *buffer, size_t count) {
    static thread_local bool gave_some = false;
    if (!gave_some) {
        gave_some = true;
        return ::read(fd, buffer, std::min<size_t>(count, 12));
    }
    errno = injected_errno;
    return -1;
}

TEST_F(AssertTest, UnreadableListEndsTheRunWithoutCheckingAnyDisc) {
    reserve_for(self, kHostKey);
    struct row_t {
        const char *name;
        std::function<void()> setup;
        const char *line;  // with %s for the list's path
    };
    const std::string list = file_paths.reserved_drives;
    const row_t rows[] = {
        {"cannot be opened: no permission",
         [] {
             injected_errno = EACCES;
             reserved_drives_io.open = open_failing;
         },
         "Open failed for reserved drives [%s] - cannot check reservations: Permission denied"},
        {"cannot be opened: I/O error",
         [] {
             injected_errno = EIO;
             reserved_drives_io.open = open_failing;
         },
         "Open failed for reserved drives [%s] - cannot check reservations: Input/output error"},
        {"read error part-way",
         [] {
             injected_errno = EIO;
             reserved_drives_io.read = read_failing_after_some;
         },
         "Read failed for reserved drives [%s] - cannot check reservations: Input/output error"},
        {"a directory",
         [&] {
             std::filesystem::remove(list);
             std::filesystem::create_directory(list);
         },
         "Read failed for reserved drives [%s] - cannot check reservations: Is a directory"},
        {"a FIFO, which would block its reader",
         [&] {
             std::filesystem::remove(list);
             ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
         },
         "Read failed for reserved drives [%s] - cannot check reservations: Invalid argument"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(list);
        write_reserved_drives({lun.path(self), lun.path(self), lun.path(self)});
        const reserved_drives_io_t saved = reserved_drives_io;
        row.setup();
        EXPECT_EXIT(run_vorl_a({&lun}), ::testing::ExitedWithCode(2), "");
        reserved_drives_io = saved;
        std::string line = row.line;
        line.replace(line.find("%s"), 2, list);
        const auto lines = report();
        EXPECT_TRUE(has_message(lines, line)) << testing::PrintToString(lines);
        EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    }
    std::filesystem::remove_all(list);
}

TEST_F(AssertTest, UnreadableRegisteredListEndsTheRunToo) {
    // No reserved disc, and the registered-drives list is there but cannot be read: the discs it
    // would name are not known, so nothing passes for registered.
    reserve_for(self, kHostKey);
    std::filesystem::remove_all(file_paths.reserved_drives);
    const std::string list = registered_drives_files().files().path;
    std::filesystem::remove_all(list);
    std::filesystem::create_directory(list);
    EXPECT_EXIT(run_vorl_a({&lun}), ::testing::ExitedWithCode(2), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "Read failed for reserved drives [" + list +
                                       "] - cannot check reservations: Is a directory"))
        << testing::PrintToString(lines);
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    std::filesystem::remove_all(list);
}

// ---------------------------------------------------------------------------------------------
// A listed disc that cannot be opened: held only when its path names no device any more.

int open_errno = 0;
int open_failures_left = 0;
device_open_fn real_open = nullptr;

int open_disc_failing(const char *path, int flags) {
    if (open_failures_left != 0) {
        if (open_failures_left > 0) {
            --open_failures_left;
        }
        errno = open_errno;
        return -1;
    }
    return real_open(path, flags);
}

TEST_F(AssertTest, DiscThatCannotBeOpenedIsHeldOnlyWhenItsPathIsGone) {
    reserve_for(self, kHostKey);
    struct row_t {
        const char *name;
        int error;
        int failures;  // opens that fail; -1 every one
        int status;
        const char *unknown_detail;  // null: no unknown line
    };
    const row_t rows[] = {
        {"no such file", ENOENT, -1, 0, nullptr},
        {"no such device or address", ENXIO, -1, 0, nullptr},
        {"no such device", ENODEV, -1, 0, nullptr},
        {"out of descriptors", EMFILE, -1, 1, "cannot open the device: Too many open files"},
        {"out of memory", ENOMEM, -1, 1, "cannot open the device: Cannot allocate memory"},
        {"no permission", EACCES, -1, 1, "cannot open the device: Permission denied"},
        {"I/O error", EIO, -1, 1, "cannot open the device: Input/output error"},
        {"out of descriptors for a moment", EMFILE, 2, 0, nullptr},
    };
    write_store("assert_budget_ms=300\n");
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        write_reserved_drives({lun.path(self)});
        open_errno = row.error;
        open_failures_left = row.failures;
        real_open = set_device_open(open_disc_failing);
        EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(row.status), "");
        set_device_open(real_open);
        const auto lines = report();
        const std::string path = lun.path(self);
        const bool gone = row.error == ENOENT || row.error == ENXIO || row.error == ENODEV;
        EXPECT_EQ(has_message(lines, "Cannot open device [" + path + "] continuing to next"), gone);
        if (row.unknown_detail != nullptr) {
            EXPECT_TRUE(has_message(
                lines, "*** RESERVATION UNKNOWN: could not read reservation on device [" + path +
                           "] within 300 ms: " + row.unknown_detail))
                << testing::PrintToString(lines);
        }
        // Opened at last, the disc is read once and its path probed once.
        EXPECT_TRUE(
            has_message(lines, row.failures > 0 ? "unit 0 requests 2" : "unit 0 requests 0"));
    }
}

TEST_F(AssertTest, AssertionPrintsNoKeyOfItsOwn) {
    // The check runs in key-only, quiet mode: the holder's bare key is not printed.
    reserve_for(self, kHostKey);
    write_reserved_drives({lun.path(self)});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    for (const std::string &line : report()) {
        EXPECT_EQ(line.find("0a1b2c3d4e5f6071"), std::string::npos) << line;
    }
}

TEST_F(AssertTest, CheckOfOneDevice) {
    struct row_t {
        const char *name;
        int holder;
        bool missing;
        int result;
    };
    const row_t rows[] = {
        {"held by this host", 0, false, 0},
        {"held by another host", 1, false, 2},
        {"free", -1, false, 1},
        {"cannot be opened", 1, true, 0},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const auto [me, them] = share_between_two_hosts(unit, row.holder);
        disk_device_t device = new_disk_device_node(
            row.missing ? (run_dir() / "no-such-disc").c_str() : unit.path(me).c_str());
        opts.current_device = &device;
        opts.settings.pgr3_status_key_only = true;
        opts.settings.quiet = true;
        start_capture();
        EXPECT_EQ(check_device_reservation(opts.settings, device, kHostKeyText), row.result);
        const auto msgs = stop_capture();
        EXPECT_EQ(device.fd.get(), -1);
        EXPECT_EQ(has_message(msgs, "Cannot open device [" + device.path + "] continuing to next"),
                  row.missing);
        opts.current_device = &dev;
    }
}

TEST_F(AssertTest, HungDiscAmongOthersIsAnsweredWithinTheBudget) {
    // Four discs held by this host; the second in check order never answers its READ
    // RESERVATION (for seconds). The answer must come at the budget, from the main thread,
    // while that check is still blocked.
    constexpr auto kHang = std::chrono::seconds(5);
    std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> units;
    std::vector<std::string> paths;
    std::vector<const soft_scsi::soft_scsi_target *> watched;
    for (int i = 0; i < 4; ++i) {
        auto unit = std::make_unique<soft_scsi::soft_scsi_target>();
        const int me = unit->add_path();
        unit->set_registration(me, kHostKey);
        unit->set_reservation(me, kTypeWERO);
        paths.push_back(unit->path(me));
        watched.push_back(unit.get());
        units.push_back(std::move(unit));
    }
    units[2]->hang(kHang, soft_scsi::kForever, soft_scsi::match_prin());
    write_reserved_drives(paths);  // checked from the last line: unit 3, then unit 2, ...
    write_store("assert_budget_ms=300\nassert_command_timeout_ms=100\n");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(run_assertion(watched), ::testing::ExitedWithCode(1), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHang);

    const auto lines = report();
    EXPECT_TRUE(has_message(lines,
                            "*** RESERVATION UNKNOWN: could not read reservation on "
                            "device [" +
                                paths[2] + "] within 300 ms: no answer (command still running)"))
        << testing::PrintToString(lines);
    EXPECT_TRUE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + paths[2] + "]"));
    // The other discs were all read (holder and path probe), in parallel with the hung one.
    for (int i : {0, 1, 3}) {
        EXPECT_TRUE(has_message(lines, "unit " + std::to_string(i) + " requests 2")) << i;
    }
}

/// `count` discs this host holds through one path each, each given `faults` before it is
/// listed; their paths go to `paths`.
std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> held_discs(
    int count, const std::function<void(soft_scsi::soft_scsi_target &)> &faults,
    std::vector<std::string> &paths) {
    std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> units;
    for (int i = 0; i < count; ++i) {
        auto unit = std::make_unique<soft_scsi::soft_scsi_target>();
        const int me = unit->add_path();
        unit->set_registration(me, kHostKey);
        unit->set_reservation(me, kTypeWERO);
        faults(*unit);
        paths.push_back(unit->path(me));
        units.push_back(std::move(unit));
    }
    return units;
}

TEST_F(AssertTest, ManySlowDiscsAreCheckedSideBySide) {
    // Twenty discs whose first READ RESERVATION each takes 40 ms (then times out and is asked
    // again): none is slow enough alone to call helpers, but one after another they would not
    // all answer within the budget. The pace calls the helpers in time.
    std::vector<std::string> paths;
    const auto units = held_discs(
        20,
        [](soft_scsi::soft_scsi_target &unit) {
            unit.hang(std::chrono::milliseconds(40), 1, soft_scsi::match_prin());
        },
        paths);
    write_reserved_drives(paths);
    write_store("assert_budget_ms=600\n");
    EXPECT_EXIT(run_assertion({}), ::testing::ExitedWithCode(0), "");
}

TEST_F(AssertTest, TransientAnswersAreAskedAgainNotCountedAsLost) {
    // A storm of unit attentions and busy answers on every disc: all held.
    std::vector<std::string> paths;
    const auto units = held_discs(
        20,
        [](soft_scsi::soft_scsi_target &unit) {
            unit.unit_attention(2, soft_scsi::match_prin());
            unit.reply_status(soft_scsi::kBusy, 2, soft_scsi::match_prin());
            unit.host_error(0x0e, 1, soft_scsi::match_prin());
        },
        paths);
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

TEST_F(AssertTest, AllRegistrantsReservationIsHeldWhileThisHostIsRegistered) {
    struct row_t {
        const char *name;
        bool registered;
        int status;
    };
    for (const row_t &row : {row_t{"registered", true, 0}, row_t{"not registered", false, 1}}) {
        SCOPED_TRACE(row.name);
        for (uint8_t type : {soft_scsi::kTypeWEAR, soft_scsi::kTypeEAAR}) {
            soft_scsi::soft_scsi_target unit;
            const int me = unit.add_path();
            const int them = unit.add_path();
            unit.set_registration(them, kOtherKey);
            unit.set_reservation(them, type);
            if (row.registered) {
                unit.set_registration(me, kHostKey);
            }
            write_reserved_drives({unit.path(me)});
            EXPECT_EXIT(run_assertion({&unit}), ::testing::ExitedWithCode(row.status), "");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// What one disc's check decides from each outcome of its READ RESERVATION, over both transports

/// A PR IN outcome the device gives, and what the check makes of it.
struct outcome_row_t {
    const char *name;
    std::function<void(soft_scsi::soft_scsi_target &)> sg_fault;  // null: library row
    std::vector<int> library_results;  // library rows: results of the first calls, then the last
    int result;                        // 0 held, 1 no holder, 2 other, 3 unreadable
    const char *detail;                // of an unreadable disc
};

class AssertOutcomeTest : public AssertTest {
  protected:
    void SetUp() override {
        AssertTest::SetUp();
        reserve_for(self, kHostKey);
        opts.settings.assertion_run = true;
        opts.settings.pgr3_status_key_only = true;
        opts.settings.quiet = true;
        opts.settings.command_timeout_ms = 100;
    }

    void check(const outcome_row_t &row) {
        SCOPED_TRACE(row.name);
        lun.clear_faults();
        lun.clear_log();
        opts.settings.reissue_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        std::string detail;
        const bool library = !row.sg_fault;
        if (library) {
            load_library_double();
            std::memset(static_cast<void *>(mp), 0, sizeof *mp);
            // Every READ RESERVATION shows this host as the holder of a WERO reservation.
            auto &resv = mp->prin_reply.prin_descriptor.prin_readresv;
            resv.additional_length = 16;
            std::memcpy(resv.key, kHostKey.data(), 8);
            resv.scope_type = soft_scsi::kTypeWERO;
            if (row.library_results.back() == 9) {
                // The library leaves the header of a NO SENSE reply as the device sent it.
                resv.additional_length = htobe32(16);
            }
            const size_t first = row.library_results.size() - 1;
            mp->prin_results_first = static_cast<int>(first);
            for (size_t i = 0; i < first; ++i) {
                mp->prin_results[i] = row.library_results[i];
            }
            mp->prin_result = row.library_results.back();
        } else {
            row.sg_fault(lun);
        }
        use_path(self);
        dev.is_linux_MP_device = library ? true : false;
        EXPECT_EQ(check_device_reservation(opts.settings, dev, kHostKeyText, &detail), row.result);
        if (row.result == 3) {
            EXPECT_EQ(detail, row.detail);
        }
        if (library) {
            linux_mp_use_libraries(nullptr, nullptr);
        }
    }

    void load_library_double() {
        void *handle = dlopen("libmpathpersist.so.0", RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto state_get = reinterpret_cast<decltype(&mpath_double_state_get)>(
            dlsym(handle, "mpath_double_state_get"));
        ASSERT_NE(state_get, nullptr) << "libmpathpersist.so.0 found is not the test double";
        mp = state_get();
    }

    mpath_double_state *mp = nullptr;
};

TEST_F(AssertOutcomeTest, OutcomesByTransport) {
    using soft_scsi::match_prin;
    using soft_scsi::sense_t;
    constexpr int F = soft_scsi::kForever;
    auto status = [](uint8_t s, int times) {
        return [=](soft_scsi::soft_scsi_target &u) { u.reply_status(s, times, match_prin(1)); };
    };
    auto sense = [](sense_t k, int times) {
        return [=](soft_scsi::soft_scsi_target &u) { u.check_condition(k, times, match_prin(1)); };
    };
    auto host = [](uint16_t h, int times) {
        return [=](soft_scsi::soft_scsi_target &u) { u.host_error(h, times, match_prin(1)); };
    };
    auto completed = [](sense_t k, int times) {
        return
            [=](soft_scsi::soft_scsi_target &u) { u.complete_with_sense(k, times, match_prin(1)); };
    };
    const sense_t recovered{soft_scsi::kRecoveredError, 0x17, 0x01};
    const sense_t no_sense{soft_scsi::kNoSense, 0x00, 0x00};
    const sense_t ua{soft_scsi::kUnitAttention, 0x29, 0x00};
    const sense_t becoming_ready{soft_scsi::kNotReady, 0x04, 0x01};
    const sense_t aborted{soft_scsi::kAbortedCommand, 0x47, 0x00};
    const sense_t illegal{soft_scsi::kIllegalRequest, 0x24, 0x00};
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

TEST_F(AssertOutcomeTest, OtherHolderOnAGoodReplyIsLostAtOnce) {
    lun.set_registration(other, kOtherKey);
    lun.set_reservation(other, kTypeWERO);
    use_path(self);
    opts.settings.reissue_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_EQ(check_device_reservation(opts.settings, dev, kHostKeyText), 2);
    EXPECT_EQ(lun.requests(soft_scsi::kPersistentReserveIn).size(), 1u);
}

}  // namespace

}  // namespace vorl
