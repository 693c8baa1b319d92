// The multipath library's life cycle against its doubles: loaded and initialised once, released
// at the end of the run, failures of loading and initialisation, and the verbosity passed to it.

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

// The two global handles drive this test: multipath_library_init creates only what is still null,
// so the first command brings both up, later ones reuse them, and a release puts both back to
// null.
TEST_F(MultipathLibraryTest, InitialisedOnceAndReleasedAtTheEnd) {
    EXPECT_EQ(udev, nullptr);
    EXPECT_EQ(get_multipath_config(), nullptr);

    EXPECT_EQ(reserve_out(PR_OUT_REGISTER), 0);
    EXPECT_EQ(ud_->udev_new_calls, 1);
    EXPECT_EQ(mp_->lib_init_calls, 1);
    // The context existed before the library was initialised, and the library saw the program's
    // exported handles during the call.
    EXPECT_EQ(mp_->udev_at_lib_init, ud_->context_handed_out);
    EXPECT_EQ(mp_->seen_by_last_call.udev, ud_->context_handed_out);
    EXPECT_EQ(mp_->seen_by_last_call.conf, mp_->config_handed_out);
    EXPECT_EQ(mp_->seen_by_last_call.logsink, 0);

    int32_t result = -1;
    reserve_in(PR_IN_READ_KEYS, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reserve_out(PR_OUT_RESERVE), 0);
    EXPECT_EQ(ud_->udev_new_calls, 1);
    EXPECT_EQ(mp_->lib_init_calls, 1);
    EXPECT_EQ(mp_->lib_exit_calls, 0);

    release_multipath_library();
    EXPECT_EQ(mp_->lib_exit_calls, 1);
    EXPECT_EQ(mp_->last_exit_conf, mp_->config_handed_out);
    EXPECT_EQ(ud_->udev_unref_calls, 1);
    EXPECT_EQ(ud_->last_unref, ud_->context_handed_out);
    // Both globals must be null after the release, or the next command would skip initialisation
    // and use released handles.
    EXPECT_EQ(udev, nullptr);
    EXPECT_EQ(get_multipath_config(), nullptr);

    release_multipath_library();  // nothing left to release
    EXPECT_EQ(mp_->lib_exit_calls, 1);
    EXPECT_EQ(ud_->udev_unref_calls, 1);
}

// release_multipath_library writes its own level 3 line whether or not there is anything to
// release. The "Finalising" line needs a handle that is set, so its absence shows that neither
// handle existed.
TEST_F(MultipathLibraryTest, FiniOfAnUnusedLibraryCallsNothing) {
    set_debug_level(3);
    const lines_t lines = captured_lines([] { release_multipath_library(); });
    EXPECT_EQ(lines, lines_t{"DEBUG: Clearing up after MP library"});
    EXPECT_EQ(mp_->lib_exit_calls, 0);
    EXPECT_EQ(ud_->udev_unref_calls, 0);
}

// Each row starts with the library released and runs one whole life cycle, so the level 3 row sees
// the initialisation lines again. Level 1 gives four lines; level 3 adds three, two around
// initialisation and one at the release.
TEST_F(MultipathLibraryTest, MessagesOfASuccessfulRunByLevel) {
    struct row_t {
        int32_t level;
        lines_t expected;
    };
    // The key line comes first, even before initialisation, because library_reserve_out fills the
    // descriptor before it calls multipath_library_init.
    const std::string reserve_line = std::string("DEBUG: MP RESERVE: key is [") + kKeyText + "]";
    const row_t rows[] = {
        {0, {}},
        {1,
         {reserve_line, "DEBUG: mpath_persistent_reserve_out() returned status: 0",
          "DEBUG: Issuing ioctl to multipath device", "DEBUG: Finalising MP library..."}},
        {3,
         {reserve_line, "DEBUG: Initialising MP library...",
          "DEBUG: MP library successfully initialised...",
          "DEBUG: mpath_persistent_reserve_out() returned status: 0",
          "DEBUG: Issuing ioctl to multipath device", "DEBUG: Clearing up after MP library",
          "DEBUG: Finalising MP library..."}},
    };
    for (const row_t &row : rows) {
        set_debug_level(row.level);
        const lines_t lines = captured_lines([&] {
            reserve_out(PR_OUT_RESERVE);
            int32_t result = -1;
            // READ RESERVATION is decoded without debug lines of its own, whereas READ KEYS would
            // add one for the allocation and one for each key.
            reserve_in(PR_IN_READ_RESERVATION, &result);
            release_multipath_library();
        });
        EXPECT_EQ(lines, row.expected) << "level " << row.level;
    }
}

// When mpath_lib_init gives null, multipath_library_init also drops the udev context it has just
// made. No half-initialised state is left, so each later command starts again from udev_new.
TEST_F(MultipathLibraryTest, FailedLibraryInitialisationIsRetried) {
    mp_->fail_lib_init = true;
    set_debug_level(1);
    int32_t status = 0;
    int32_t result = 0;
    const lines_t lines = captured_lines([&] { result = reserve_out(PR_OUT_RESERVE, &status); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(status, 0x77);  // left as the caller set it
    EXPECT_EQ(mp_->prout_calls, 0);
    // "Finalising" appears although initialisation failed, because the udev context was already
    // set when multipath_library_exit ran.
    EXPECT_EQ(lines, (lines_t{
                         std::string("DEBUG: MP RESERVE: key is [") + kKeyText + "]",
                         "DEBUG: MPATH: mpath lib initialisation failed: mpath_lib_init() == NULL",
                         "LOG: MPATH LIB (NEW API) initialisation failed.",
                         "DEBUG: Finalising MP library...",
                         "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false",
                     }));
    // The udev context was dropped with the failed configuration.
    EXPECT_EQ(ud_->udev_unref_calls, 1);
    EXPECT_EQ(udev, nullptr);
    EXPECT_EQ(get_multipath_config(), nullptr);

    // The PR IN branch fails the same way without a message of its own.
    set_debug_level(0);
    const lines_t in_lines = captured_lines([&] { reserve_in(PR_IN_READ_KEYS, &result); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(mp_->prin_calls, 0);
    EXPECT_EQ(in_lines, lines_t{"LOG: MPATH LIB (NEW API) initialisation failed."});

    mp_->fail_lib_init = false;
    EXPECT_EQ(reserve_out(PR_OUT_RESERVE, &status), 0);
    EXPECT_EQ(status, 0);
    // Two failed commands and one successful one each created a context and tried mpath_lib_init,
    // which makes 3 of both; only the last reached the reserve call.
    EXPECT_EQ(ud_->udev_new_calls, 3);
    EXPECT_EQ(mp_->lib_init_calls, 3);
    EXPECT_EQ(mp_->prout_calls, 1);
    EXPECT_NE(udev, nullptr);
    EXPECT_NE(get_multipath_config(), nullptr);
}

// The udev context comes first, so without it mpath_lib_init is not tried. multipath_library_init
// returns at once here without calling multipath_library_exit, and so no "Finalising" line is
// expected.
TEST_F(MultipathLibraryTest, FailedUdevContext) {
    ud_->fail_udev_new = true;
    set_debug_level(1);
    int32_t result = 0;
    const lines_t lines = captured_lines([&] { result = reserve_out(PR_OUT_REGISTER); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(mp_->lib_init_calls, 0);
    EXPECT_EQ(lines, (lines_t{
                         "DEBUG: UDEV initialisation failed: udev_new() == NULL",
                         "LOG: MPATH UDEV initialisation failed.",
                         "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false",
                     }));
    EXPECT_EQ(udev, nullptr);
}

// Loading happens inside initialisation, so a library that cannot be loaded gives the same errors
// as one whose init function returns null, after one extra line with the cause. That line ends in
// text from dlerror, for which the rows have an asterisk.
TEST_F(MultipathLibraryTest, MissingLibrariesFailLikeTheirInitialisation) {
    struct row_t {
        const char *mpathpersist;
        const char *udev_library;
        lines_t expected;
    };
    // With only libmpathpersist missing, the udev context exists and has to be dropped, hence
    // "Finalising"; with udev missing nothing was created. The libc row has a single "lacks" line
    // because the look-ups stop at the first failure.
    const row_t rows[] = {
        {"libvorl-absent-mpathpersist.so.0",
         nullptr,
         {"DEBUG: MPATH: cannot load libvorl-absent-mpathpersist.so.0: *",
          "DEBUG: MPATH: mpath lib initialisation failed: mpath_lib_init() == NULL",
          "LOG: MPATH LIB (NEW API) initialisation failed.", "DEBUG: Finalising MP library...",
          "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false"}},
        {nullptr,
         "libvorl-absent-udev.so.1",
         {"DEBUG: MPATH: cannot load libvorl-absent-udev.so.1: *",
          "DEBUG: UDEV initialisation failed: udev_new() == NULL",
          "LOG: MPATH UDEV initialisation failed.",
          "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false"}},
        // A library without the functions (libc is always there) counts as missing.
        {"libc.so.6",
         nullptr,
         {"DEBUG: MPATH: libc.so.6 lacks mpath_lib_init: *",
          "DEBUG: MPATH: mpath lib initialisation failed: mpath_lib_init() == NULL",
          "LOG: MPATH LIB (NEW API) initialisation failed.", "DEBUG: Finalising MP library...",
          "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false"}},
    };
    for (const row_t &row : rows) {
        // Drops any handles first and then forgets the loaded functions; without that, functions
        // already loaded would be used and the new name would not matter.
        use_multipath_libraries(row.mpathpersist, row.udev_library);
        set_debug_level(1);
        int32_t result = 0;
        lines_t lines = captured_lines([&] { result = reserve_out(PR_OUT_REGISTER); });
        set_debug_level(0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(udev, nullptr);
        EXPECT_EQ(get_multipath_config(), nullptr);
        EXPECT_TRUE(lines_match(lines, row.expected))
            << testing::PrintToString(lines) << " expected "
            << testing::PrintToString(row.expected);
        // Without debug output only the error lines remain.
        lines = captured_lines([&] { result = reserve_out(PR_OUT_REGISTER); });
        EXPECT_EQ(result, -1);
        lines_t errors;
        // The expected errors are the row's own lines with the LOG prefix: the five lines of the
        // first row leave two. None of these has an asterisk, so plain equality is enough.
        for (const std::string &line : row.expected) {
            if (line.starts_with("LOG: ")) {
                errors.push_back(line);
            }
        }
        EXPECT_EQ(lines, errors);
    }
    EXPECT_EQ(mp_->lib_init_calls, 0);
    EXPECT_EQ(mp_->prout_calls, 0);

    // Back to the present libraries: the next command loads and initialises them.
    use_multipath_libraries(nullptr, nullptr);
    EXPECT_EQ(reserve_out(PR_OUT_REGISTER), 0);
    EXPECT_EQ(mp_->lib_init_calls, 1);
}

// noisy is 1 for a level above 0, and verbose is the level held between 0 and 3, so level 5 gives
// 1 and 3. Both are worked out at each call, so a new level takes effect although the library
// stays initialised between rows.
TEST_F(MultipathLibraryTest, NoisyAndVerboseFromTheDebugLevel) {
    struct row_t {
        int32_t level;
        int noisy;
        int verbose;
    };
    const row_t rows[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {5, 1, 3}};
    for (const row_t &row : rows) {
        mp_->prout_calls = 0;
        mp_->prin_calls = 0;
        set_debug_level(row.level);
        captured_lines([&] {
            reserve_out(PR_OUT_REGISTER);
            int32_t result = -1;
            reserve_in(PR_IN_READ_KEYS, &result);
        });
        set_debug_level(0);
        ASSERT_EQ(mp_->prout_calls, 1);
        ASSERT_EQ(mp_->prin_calls, 1);
        EXPECT_EQ(mp_->prout[0].noisy, row.noisy) << "level " << row.level;
        EXPECT_EQ(mp_->prout[0].verbose, row.verbose) << "level " << row.level;
        EXPECT_EQ(mp_->prin[0].noisy, row.noisy) << "level " << row.level;
        EXPECT_EQ(mp_->prin[0].verbose, row.verbose) << "level " << row.level;
    }
}

}  // namespace

}  // namespace vorl
