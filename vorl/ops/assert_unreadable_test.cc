// The assertion when a drive list cannot be read or a listed disc cannot be opened.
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
#include "unknown_line.h"
#include "vocabulary/run_counts.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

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
    // The first call passes on at most 12 bytes and later ones fail, so the reader already holds
    // part of the list when the error comes. The flag is not reset: the hook runs in the child
    // process of EXPECT_EXIT, whose copy starts as false.
    static thread_local bool gave_some = false;
    if (!gave_some) {
        gave_some = true;
        return ::read(fd, buffer, std::min<size_t>(count, 12));
    }
    errno = injected_errno;
    return -1;
}

// The listed disc is held by this host, so a run that took the bad list as empty, or checked the
// disc all the same, would end with 0. Status 2 keeps a check that could not be made apart from
// held and from lost.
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
             // Opening a directory for reading succeeds and reading it fails with EISDIR, hence
             // the text "Read failed" and not "Open failed".
             std::filesystem::remove(list);
             std::filesystem::create_directory(list);
         },
         "Read failed for reserved drives [%s] - cannot check reservations: Is a directory"},
        {"a FIFO, which would block its reader",
         [&] {
             std::filesystem::remove(list);
             // ASSERT_EQ returns from the enclosing function, here the lambda, so a failure does
             // not end the loop over the rows. The run has to report an error instead of waiting
             // for a writer to the FIFO.
             ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
         },
         "Read failed for reserved drives [%s] - cannot check reservations: Invalid argument"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(list);
        write_reserved_drives({lun.path(self), lun.path(self), lun.path(self)});
        // The whole hook table is saved before setup changes it in this process and put back once
        // the child has ended; otherwise an injected failure would carry over into later rows and
        // tests.
        const reserved_drives_io_t saved = reserved_drives_io;
        row.setup();
        EXPECT_EXIT(run_vorl_a({&lun}), ::testing::ExitedWithCode(2), "");
        reserved_drives_io = saved;
        std::string line = row.line;
        // The text is not used as a printf format. A row without %s would make find return npos
        // and replace throw.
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
    // The reserved list has to be absent, not unreadable, so that the error can come from the
    // registered list alone.
    std::filesystem::remove_all(file_paths.reserved_drives);
    const std::string list = registered_drives_files().files().path;
    std::filesystem::remove_all(list);
    std::filesystem::create_directory(list);
    EXPECT_EXIT(run_vorl_a({&lun}), ::testing::ExitedWithCode(2), "");
    const auto lines = report();
    // The wording speaks of reserved drives for this list too; the path in brackets is what tells
    // the two apart.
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

// A count of 2 makes the first call leave 1, the second 0, and the third reach real_open. A count
// of -1 is not decremented, so it fails every open; 0 lets them all through.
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
    // The first three errors say that the path leads to no device, which counts as held and gives
    // 0. The next four say nothing about the disc, so its reservation is unknown and the run gives
    // 1. In the last row two opens fail and the third succeeds within the budget, so a passing
    // shortage is not taken for a loss.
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
        // The opener that was in place comes back from set_device_open and is needed twice: by the
        // hook for the opens it lets through, and below to undo the replacement.
        real_open = set_device_open(open_disc_failing);
        EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(row.status), "");
        set_device_open(real_open);
        const auto lines = report();
        const std::string path = lun.path(self);
        const bool gone = row.error == ENOENT || row.error == ENXIO || row.error == ENODEV;
        EXPECT_EQ(has_message(lines, "Cannot open device [" + path + "] continuing to next"), gone);
        if (row.unknown_detail != nullptr) {
            EXPECT_NE(find_unknown_line(
                          lines,
                          "*** RESERVATION UNKNOWN: could not read reservation on device [" + path +
                              "] within 300 ms: ",
                          row.unknown_detail),
                      lines.end())
                << testing::PrintToString(lines);
        }
        // Opened at last, the disc is read once and its path probed once.
        EXPECT_TRUE(
            has_message(lines, row.failures > 0 ? "unit 0 requests 2" : "unit 0 requests 0"));
    }
}

}  // namespace

}  // namespace vorl
