// The multipath transport against test doubles of libmpathpersist.so.0 and libudev.so.1 (built
// in test/mpath_double and linked into every test program of the utility): the library's life
// cycle and the PERSISTENT RESERVE requests made through it.
#include "transport/multipath/multipath_transport.h"

#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../test/mpath_double/mpath_double.h"
#include "cli/run.h"
#include "debug_output.h"
#include "gtest/gtest.h"

namespace vorl {

namespace {

using lines_t = std::vector<std::string>;

/// True when `lines` are `expected`, where an expected line ending in "*" only gives the
/// beginning of its line (the loader's own wording follows it).
bool lines_match(const lines_t &lines, const lines_t &expected) {
    // Checking the sizes first keeps expected[i] within bounds in the loop, and makes a missing or
    // extra line a mismatch even when the shared lines agree.
    if (lines.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &want = expected[i];
        if (want.ends_with('*')) {
            // The star itself is cut off before comparing, so "cannot load x: *" accepts a line
            // that begins with "cannot load x: ", whatever follows. Without a star the whole line
            // has to be equal.
            if (!lines[i].starts_with(want.substr(0, want.size() - 1))) {
                return false;
            }
        } else if (lines[i] != want) {
            return false;
        }
    }
    return true;
}

// The two keys differ in each of their eight bytes, so a request with the reservation key and the
// service action key swapped cannot pass same_key.
constexpr pgr3_key_t kKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr pgr3_key_t kSaKey{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// This is kKey as the debug lines print it: two hexadecimal digits per byte, joined by colons.
// Change it together with kKey, or the tests that compare debug lines fail.
constexpr char kKeyText[] = "01:23:45:67:89:ab:cd:ef";
// A fixed descriptor number lets the tests check that the device's own descriptor reached the
// library. SetUp places /dev/null on it with dup2.
constexpr int kFd = 42;

// Taking the array by reference with its size fixes the length at compile time, so a plain pointer
// or a field of another size is rejected instead of being compared over the wrong length.
bool same_key(const uint8_t (&bytes)[8], const pgr3_key_t &key) {
    return std::memcmp(bytes, key.data(), key.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// Library life cycle and the PERSISTENT RESERVE branches against the doubles.

class MultipathLibraryTest : public testing::Test {
  protected:
    // Opening the doubles by the sonames the transport uses yields the objects it will call, so
    // the state reached here is the state its calls change. A fatal assertion leaves SetUp and
    // makes the test framework skip the test body, so no test runs with null state pointers.
    void SetUp() override {
        // The same objects the program loads by soname: the doubles when the run path works.
        void *mpath = dlopen("libmpathpersist.so.0", RTLD_NOW);
        ASSERT_NE(mpath, nullptr) << dlerror();
        void *udev_library = dlopen("libudev.so.1", RTLD_NOW);
        ASSERT_NE(udev_library, nullptr) << dlerror();
        // decltype only takes the type of the accessor and does not use the function, so this line
        // needs no link to the double. The function itself is found by dlsym in the opened
        // library.
        auto mpath_state = reinterpret_cast<decltype(&mpath_double_state_get)>(
            dlsym(mpath, "mpath_double_state_get"));
        auto udev_state = reinterpret_cast<decltype(&udev_double_state_get)>(
            dlsym(udev_library, "udev_double_state_get"));
        // Never let the real library run here: it would read the node's multipath configuration.
        ASSERT_NE(mpath_state, nullptr) << "libmpathpersist.so.0 found is not the test double";
        // Both accessors are checked before either is called, because dlsym returns null when a
        // library lacks the name.
        ASSERT_NE(udev_state, nullptr) << "libudev.so.1 found is not the test double";
        mp_ = mpath_state();
        ud_ = udev_state();
        // The doubles stay loaded from one test to the next, so their counters, canned replies and
        // failure switches would carry over. Clearing them makes each test count from zero with
        // both libraries succeeding.
        std::memset(static_cast<void *>(mp_), 0, sizeof *mp_);
        *ud_ = {};
        // The debug level outlives a fixture object, so it is set here as well as in TearDown.
        // Tests that expect exact lines depend on the level they start from.
        set_debug_level(0);
        device_.path = "/dev/mapper/mpatha";
        device_.multipath = true;
        // The library double never reads the descriptor; it only has to be the device's own.
        device_.fd.reset(::dup2(unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), kFd));
        // The options only point at the fixture's device, which lives as long as they do because
        // both are members of the same object.
        options_.current_device = &device_;
    }

    void TearDown() override {
        set_debug_level(0);
        // Releases the library and restores the default sonames.
        linux_mp_use_libraries(nullptr, nullptr);
    }

    // Issues one PERSISTENT RESERVE OUT with both keys filled in for every action, so that a test
    // can see which of them the transport passes on. The return value is the transport's result,
    // and the status left in the parameters is handed back separately because the two can differ.
    int32_t reserve_out(uint8_t action, int32_t *status_out = nullptr) {
        prout_params_t params;
        params.key = kKey;
        params.sa_key = kSaKey;
        params.scope = 0;
        params.type = 5;
        params.action = action;
        params.scsi_status = 0x77;  // shows whether the call wrote it
        // The APTPL setting is read at each call, so a test can change options_ between two
        // requests without building the fixture again.
        const int32_t result = linux_mp_reserve_out(device_, options_.settings.APTPL, &params);
        if (status_out != nullptr) {
            *status_out = params.scsi_status;
        }
        return result;
    }

    /// Issues and decodes one PERSISTENT RESERVE IN as the transport does.
    prin_response_t reserve_in(uint8_t action, int32_t *result_out) {
        prin_response_t response;
        response.action = action;
        *result_out = linux_mp_reserve_in(device_, action);
        // Only a result of 0 is decoded here. After any other result the returned response holds
        // nothing but the action, so tests that decode after a nonzero result call the two
        // functions directly.
        if (*result_out == 0) {
            linux_mp_decode_reserve_in(&response);
        }
        return response;
    }

    // Both pointers refer to memory inside the loaded doubles and are not owned by the fixture.
    // They stay valid because the handles opened in SetUp are not closed.
    mpath_double_state *mp_ = nullptr;
    udev_double_state *ud_ = nullptr;
    disk_device_t device_;
    run_t options_;
};

// Follows the handles through a whole run: null before the first command, created by that command,
// reused by the later ones, released once at the end and null again.
TEST_F(MultipathLibraryTest, InitialisedOnceAndReleasedAtTheEnd) {
    EXPECT_EQ(udev, nullptr);
    EXPECT_EQ(get_multipath_config(), nullptr);

    EXPECT_EQ(reserve_out(PR_OUT_REGISTER), 0);
    EXPECT_EQ(ud_->udev_new_calls, 1);
    EXPECT_EQ(mp_->lib_init_calls, 1);
    // The context existed before the library was initialised, and the library saw the program's
    // exported handles during the call.
    EXPECT_EQ(mp_->udev_at_lib_init, ud_->context_handed_out);
    // The double records the exported symbols as it finds them during the call. This shows that
    // they resolve to the program's own definitions and already hold the handles, which checking
    // them after the call would not prove.
    EXPECT_EQ(mp_->seen_by_last_call.udev, ud_->context_handed_out);
    EXPECT_EQ(mp_->seen_by_last_call.conf, mp_->config_handed_out);
    EXPECT_EQ(mp_->seen_by_last_call.logsink, 0);

    // Starting from -1 makes the later check for 0 prove that the call stored a result.
    int32_t result = -1;
    reserve_in(PR_IN_READ_KEYS, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reserve_out(PR_OUT_RESERVE), 0);
    // The counts are still 1 after a REGISTER, a READ KEYS and a RESERVE, so PR IN and PR OUT
    // requests share one initialisation.
    EXPECT_EQ(ud_->udev_new_calls, 1);
    EXPECT_EQ(mp_->lib_init_calls, 1);
    EXPECT_EQ(mp_->lib_exit_calls, 0);

    linux_fini();
    EXPECT_EQ(mp_->lib_exit_calls, 1);
    // The exit call has to receive the same configuration that the initialisation returned, and
    // the unref below the same udev context, or the handles would not be paired.
    EXPECT_EQ(mp_->last_exit_conf, mp_->config_handed_out);
    EXPECT_EQ(ud_->udev_unref_calls, 1);
    EXPECT_EQ(ud_->last_unref, ud_->context_handed_out);
    EXPECT_EQ(udev, nullptr);
    EXPECT_EQ(get_multipath_config(), nullptr);

    linux_fini();  // nothing left to release
    EXPECT_EQ(mp_->lib_exit_calls, 1);
    EXPECT_EQ(ud_->udev_unref_calls, 1);
}

// With no handle set, the end of the run still writes its debug line, but the "Finalising" line
// seen after a real release is absent and neither library is called.
TEST_F(MultipathLibraryTest, FiniOfAnUnusedLibraryCallsNothing) {
    set_debug_level(3);
    const lines_t lines = captured_lines([] { linux_fini(); });
    EXPECT_EQ(lines, lines_t{"DEBUG: Clearing up after MP library"});
    EXPECT_EQ(mp_->lib_exit_calls, 0);
    EXPECT_EQ(ud_->udev_unref_calls, 0);
}

// Each row performs the same RESERVE, READ RESERVATION and end of run, so the rows differ only by
// level. The two initialisation lines and the "Clearing up" line are expected at level 3 but not
// at level 1.
TEST_F(MultipathLibraryTest, MessagesOfASuccessfulRunByLevel) {
    struct row_t {
        int32_t level;
        lines_t expected;
    };
    // Starting with a std::string makes the additions join text. Adding a literal to the character
    // array directly would not compile.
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
            reserve_in(PR_IN_READ_RESERVATION, &result);
            // Releasing the library inside the loop makes the next row initialise it again.
            // Otherwise the level 3 row would find the handles already set and miss its
            // initialisation lines.
            linux_fini();
        });
        EXPECT_EQ(lines, row.expected) << "level " << row.level;
    }
}

TEST_F(MultipathLibraryTest, FailedLibraryInitialisationIsRetried) {
    mp_->fail_lib_init = true;
    set_debug_level(1);
    int32_t status = 0;
    int32_t result = 0;
    const lines_t lines = captured_lines([&] { result = reserve_out(PR_OUT_RESERVE, &status); });
    EXPECT_EQ(result, -1);
    // The value 0x77 is the one the reserve_out helper stores beforehand. Finding it unchanged
    // shows that a request which never reached the library does not report a status.
    EXPECT_EQ(status, 0x77);  // left as the caller set it
    EXPECT_EQ(mp_->prout_calls, 0);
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
    // At level 0 the "LOG" line still appears, as it does not depend on the debug level. The line
    // about failing to initialise the library, seen with PR OUT above, is not written for PR IN.
    const lines_t in_lines = captured_lines([&] { reserve_in(PR_IN_READ_KEYS, &result); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(mp_->prin_calls, 0);
    EXPECT_EQ(in_lines, lines_t{"LOG: MPATH LIB (NEW API) initialisation failed."});

    mp_->fail_lib_init = false;
    EXPECT_EQ(reserve_out(PR_OUT_RESERVE, &status), 0);
    EXPECT_EQ(status, 0);
    // Three attempts were made: the failed RESERVE, the failed READ KEYS and this successful
    // RESERVE. Each needed a new udev context because a failure drops the one it had, so both
    // counters reach 3 while only one PR OUT was issued.
    EXPECT_EQ(ud_->udev_new_calls, 3);
    EXPECT_EQ(mp_->lib_init_calls, 3);
    EXPECT_EQ(mp_->prout_calls, 1);
    EXPECT_NE(udev, nullptr);
    EXPECT_NE(get_multipath_config(), nullptr);
}

// The udev context comes first, so when it fails the multipath library is not initialised. There
// is also no "Finalising" line, unlike the failure of mpath_lib_init, where a context already
// exists and has to be released.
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

// A null soname in a row keeps the default library, so each row breaks one side only. The expected
// lines show that a library which cannot be loaded ends in the same messages as one whose
// initialisation returned null, after one line giving the cause.
TEST_F(MultipathLibraryTest, MissingLibrariesFailLikeTheirInitialisation) {
    struct row_t {
        const char *mpathpersist;
        const char *udev_library;
        lines_t expected;
    };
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
        // Setting the sonames also forgets the functions found so far, so each row looks its
        // libraries up afresh and is not affected by the row before it.
        linux_mp_use_libraries(row.mpathpersist, row.udev_library);
        set_debug_level(1);
        int32_t result = 0;
        lines_t lines = captured_lines([&] { result = reserve_out(PR_OUT_REGISTER); });
        set_debug_level(0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(udev, nullptr);
        EXPECT_EQ(get_multipath_config(), nullptr);
        // The text after the starred prefix comes from the dynamic loader and can vary between
        // systems, so these lines are matched by their beginning.
        EXPECT_TRUE(lines_match(lines, row.expected))
            << testing::PrintToString(lines) << " expected "
            << testing::PrintToString(row.expected);
        // Without debug output only the error lines remain.
        lines = captured_lines([&] { result = reserve_out(PR_OUT_REGISTER); });
        EXPECT_EQ(result, -1);
        // The error lines are picked from the row itself. For the first row this leaves the "LOG"
        // line about the initialisation and the one about failing to initialise the library. The
        // starred entries are all "DEBUG" lines, so the remaining ones can be compared exactly.
        lines_t errors;
        for (const std::string &line : row.expected) {
            if (line.starts_with("LOG: ")) {
                errors.push_back(line);
            }
        }
        EXPECT_EQ(lines, errors);
    }
    // No row gets as far as the double's initialisation: two of them replace the multipath
    // library, and the other stops at the udev context.
    EXPECT_EQ(mp_->lib_init_calls, 0);
    EXPECT_EQ(mp_->prout_calls, 0);

    // Back to the present libraries: the next command loads and initialises them.
    linux_mp_use_libraries(nullptr, nullptr);
    EXPECT_EQ(reserve_out(PR_OUT_REGISTER), 0);
    EXPECT_EQ(mp_->lib_init_calls, 1);
}

// The helper supplies both keys for each action, so a false flag in a row shows that the transport
// leaves that key out of the descriptor. RESERVE and RELEASE, for example, carry the reservation
// key but not the service action key.
TEST_F(MultipathLibraryTest, ReserveOutDescriptorByAction) {
    struct row_t {
        uint8_t action;
        bool key;
        bool sa_key;
    };
    const row_t rows[] = {
        {PR_OUT_REGISTER, true, true},
        {PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, true, true},
        {PR_OUT_RESERVE, true, false},
        {PR_OUT_RELEASE, true, false},
        {PR_OUT_PREEMPT_AND_ABORT, true, true},
        {3, false, false},  // CLEAR is not issued by the utility: nothing but the flags
    };
    const pgr3_key_t zero{};
    for (const bool aptpl : {false, true}) {
        options_.settings.APTPL = aptpl;
        for (const row_t &row : rows) {
            // The double stores its calls in an array indexed by the counter. Resetting the
            // counter puts the request of this row at index 0.
            mp_->prout_calls = 0;
            EXPECT_EQ(reserve_out(row.action), 0);
            ASSERT_EQ(mp_->prout_calls, 1);
            const mpath_double_prout_call &call = mp_->prout[0];
            // The action is converted to int because a uint8_t would be streamed as a character,
            // which makes the failure message unreadable.
            SCOPED_TRACE(testing::Message() << "action " << int{row.action} << " APTPL " << aptpl);
            EXPECT_EQ(call.fd, kFd);
            EXPECT_EQ(call.rq_servact, row.action);
            EXPECT_EQ(call.rq_scope, 0);
            EXPECT_EQ(call.rq_type, 5u);  // passed for every action, REGISTER included
            EXPECT_TRUE(same_key(call.key, row.key ? kKey : zero));
            EXPECT_TRUE(same_key(call.sa_key, row.sa_key ? kSaKey : zero));
            EXPECT_EQ(call.sa_flags, aptpl ? MPATH_F_APTPL_MASK : 0);
            EXPECT_EQ(call.num_transportid, 0u);
        }
    }
}

// The caller gets the library's result unchanged, while the status keeps only its low part. A
// result of 0x10b is returned as 267 but stored as 0x0b, which is 11.
TEST_F(MultipathLibraryTest, ReserveOutResultIntoScsiStatus) {
    struct row_t {
        int library_result;
        int32_t expected_status;
    };
    const row_t rows[] = {
        {0, 0}, {MPATH_PR_RESERV_CONFLICT, 11}, {MPATH_PR_OTHER, 15}, {0x10b, 0x0b}};
    for (const row_t &row : rows) {
        mp_->prout_result = row.library_result;
        set_debug_level(1);
        int32_t status = -1;
        int32_t result = 0;
        const lines_t lines =
            captured_lines([&] { result = reserve_out(PR_OUT_RELEASE, &status); });
        set_debug_level(0);
        EXPECT_EQ(result, row.library_result);
        EXPECT_EQ(status, row.expected_status);
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was captured.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "DEBUG: mpath_persistent_reserve_out() returned status: " +
                                    std::to_string(row.library_result));
    }
}

TEST_F(MultipathLibraryTest, NoisyAndVerboseFromTheDebugLevel) {
    struct row_t {
        int32_t level;
        int noisy;
        int verbose;
    };
    // The noisy flag is 0 at level 0 and 1 above it. The verbose value follows the level up to 3
    // and stays there, so level 5 still gives 3.
    const row_t rows[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {5, 1, 3}};
    for (const row_t &row : rows) {
        mp_->prout_calls = 0;
        mp_->prin_calls = 0;
        set_debug_level(row.level);
        // The captured lines are dropped on purpose: capturing only keeps the debug output of the
        // higher levels out of the test's own output.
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

/// Puts `count` keys (key i: bytes i, i+1, ..., i+7) into the canned READ KEYS reply.
void fill_keys(prin_readdescr &reply, uint32_t count) {
    // Here i counts bytes: i / 8 is the key's number and i % 8 the position in it. Byte 11 belongs
    // to key 1 at position 3 and becomes 4. Values wrap at 256, so key 1023 begins with 0xff
    // followed by 0x00. The second condition stops at the end of the list if count is too large.
    for (uint32_t i = 0; i < count * 8 && i < sizeof reply.key_list; ++i) {
        reply.key_list[i] = static_cast<uint8_t>(i / 8 + i % 8);
    }
}

// Builds the key that fill_keys writes at position i, including the wrap at 256, so the two
// formulas have to change together. Key 1 is 01 to 08.
pgr3_key_t key_number(uint32_t i) {
    pgr3_key_t key;
    for (uint32_t b = 0; b < 8; ++b) {
        key[b] = static_cast<uint8_t>(i + b);
    }
    return key;
}

TEST_F(MultipathLibraryTest, ReadKeys) {
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    // 258 is 0x0102, so a value with its bytes in the wrong order would not compare equal. The
    // canned reply is in host order here, as the library leaves it after a result of 0.
    reply.prgeneration = 258;
    reply.additional_length = 16;
    fill_keys(reply, 2);
    set_debug_level(1);
    int32_t result = -1;
    prin_response_t response;
    const lines_t lines = captured_lines([&] { response = reserve_in(PR_IN_READ_KEYS, &result); });
    set_debug_level(0);

    EXPECT_EQ(result, 0);
    ASSERT_EQ(mp_->prin_calls, 1);
    EXPECT_EQ(mp_->prin[0].fd, kFd);
    EXPECT_EQ(mp_->prin[0].rq_servact, PR_IN_READ_KEYS);
    // The reply buffer must be zeroed before the request, so that bytes the library does not write
    // cannot be taken for part of the answer.
    EXPECT_TRUE(mp_->prin[0].resp_was_cleared);
    const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
    EXPECT_EQ(keys.scsi_status, 0);
    EXPECT_EQ(keys.pr_generation, 258u);
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_count, 2u);
    ASSERT_TRUE(keys.key_list.has_value());
    EXPECT_EQ(*keys.key_list, (key_list_t{key_number(0), key_number(1)}));
    // The request's line comes before the decoder's lines because the capture covers both steps.
    // Each key gets a line of its own, in list order.
    EXPECT_EQ(lines, (lines_t{
                         "DEBUG: Issuing ioctl to multipath device",
                         "DEBUG: Allocating space for 2 keys",
                         "DEBUG: MP Read Keys: adding key to list[0]=[00:01:02:03:04:05:06:07]",
                         "DEBUG: MP Read Keys: adding key to list[1]=[01:02:03:04:05:06:07:08]",
                     }));
}

// The key count is the additional length, limited to 8192 bytes, divided by 8 and rounded down: 20
// gives 2, and 8200 is cut to 8192 and gives 1024. The value 0xfffffff8 checks that a length near
// the top of 32 bits meets the same limit and does not wrap.
TEST_F(MultipathLibraryTest, ReadKeysCountFromTheAdditionalLength) {
    struct row_t {
        uint32_t additional_length;
        uint32_t key_count;
    };
    // 20 bytes: the last 4 are ignored. More than the 8192-byte key list: only what it holds.
    const row_t rows[] = {{0, 0}, {8, 1}, {20, 2}, {8192, 1024}, {8200, 1024}, {0xfffffff8u, 1024}};
    // The whole list is filled once and the loop changes only the length, so the keys decoded for
    // a row depend on the length alone.
    fill_keys(mp_->prin_reply.prin_descriptor.prin_readkeys, 1024);
    for (const row_t &row : rows) {
        mp_->prin_reply.prin_descriptor.prin_readkeys.additional_length = row.additional_length;
        int32_t result = -1;
        const prin_response_t response = reserve_in(PR_IN_READ_KEYS, &result);
        const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
        SCOPED_TRACE(testing::Message() << "additional length " << row.additional_length);
        EXPECT_EQ(result, 0);
        // The length is passed on as the device reported it, even where the count was limited, so
        // the two need not agree: 8200 stands beside 1024 keys.
        EXPECT_EQ(keys.additional_len, row.additional_length);
        EXPECT_EQ(keys.key_count, row.key_count);
        // A reply without keys still yields a list, only an empty one. That keeps it apart from a
        // reply that was not decoded, where the list is absent.
        ASSERT_TRUE(keys.key_list.has_value());
        ASSERT_EQ(keys.key_list->size(), row.key_count);
        if (row.key_count != 0) {
            EXPECT_EQ(keys.key_list->back(), key_number(row.key_count - 1));
        }
    }
}

TEST_F(MultipathLibraryTest, ReadKeysBoundWrittenAtLevelOne) {
    // 8200 is one key of 8 bytes more than the list holds, the smallest whole-key length that
    // triggers the message.
    mp_->prin_reply.prin_descriptor.prin_readkeys.additional_length = 8200;
    set_debug_level(1);
    int32_t result = -1;
    const lines_t lines = captured_lines([&] { reserve_in(PR_IN_READ_KEYS, &result); });
    set_debug_level(0);
    // Only the first lines matter here. A line for each key follows them, so the size is checked
    // as a minimum, which also keeps the indexes below in bounds.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "DEBUG: MP Read Keys: additional length 8200 exceeds the 8192 bytes of the key list");
    EXPECT_EQ(lines[2], "DEBUG: Allocating space for 1024 keys");
}

TEST_F(MultipathLibraryTest, ReadReservation) {
    struct row_t {
        uint32_t additional_length;
        uint8_t scope_type;
        uint32_t key_count;
        bool holder;
        uint8_t scope;
        uint8_t type;
    };
    // The byte holds the scope in its upper four bits and the type in its lower four, so 0x13
    // gives scope 1 and type 3. The count is the additional length divided by 16, so 32 gives 2,
    // though a single key is stored.
    const row_t rows[] = {
        {0, 0x05, 0, false, 0, 0},  // no reservation: the stale byte is not decoded
        {16, 0x05, 1, true, 0, 5},
        {16, 0x13, 1, true, 1, 3},
        {32, 0x06, 2, true, 0, 6},
    };
    for (const row_t &row : rows) {
        prin_resvdescr &reply = mp_->prin_reply.prin_descriptor.prin_readresv;
        reply.prgeneration = 7;
        reply.additional_length = row.additional_length;
        // The key is filled in for the row of length 0 too, so an absent holder there follows from
        // the length and not from missing data.
        std::memcpy(reply.key, kKey.data(), kKey.size());
        reply.scope_type = row.scope_type;
        int32_t result = -1;
        const prin_response_t response = reserve_in(PR_IN_READ_RESERVATION, &result);
        const prin_response_read_resv_t &resv = response.prin_union.prin_response_read_resv;
        SCOPED_TRACE(testing::Message() << "additional length " << row.additional_length);
        EXPECT_EQ(result, 0);
        // The call counter is not reset in this loop, so the latest request is at the index just
        // below it.
        EXPECT_EQ(mp_->prin[mp_->prin_calls - 1].rq_servact, PR_IN_READ_RESERVATION);
        EXPECT_EQ(resv.pr_generation, 7u);
        EXPECT_EQ(resv.additional_len, row.additional_length);
        EXPECT_EQ(resv.key_count, row.key_count);
        EXPECT_EQ(resv.key.has_value(), row.holder);
        if (row.holder) {
            EXPECT_EQ(*resv.key, kKey);
        }
        EXPECT_EQ(resv.scope, row.scope);
        EXPECT_EQ(resv.type, row.type);
        // The READ KEYS member stays untouched.
        EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    }
}

// The canned reply holds one complete key, so if a failed request were decoded by mistake, the
// generation, count and list would differ from the defaults checked below.
TEST_F(MultipathLibraryTest, FailedReserveInDecodesNothing) {
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    reply.prgeneration = 9;
    reply.additional_length = 8;
    fill_keys(reply, 1);
    mp_->prin_result = MPATH_PR_RESERV_CONFLICT;

    for (const uint8_t action : {PR_IN_READ_KEYS, PR_IN_READ_RESERVATION}) {
        prin_response_t response;
        response.action = action;
        // The functions are called directly because the reserve_in helper skips decoding after a
        // nonzero result, and this test has to reach the decoder.
        EXPECT_EQ(linux_mp_reserve_in(device_, action), MPATH_PR_RESERV_CONFLICT);
        // Even if asked, the failed reply is not decoded.
        linux_mp_decode_reserve_in(&response);
        const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
        const prin_response_read_resv_t &resv = response.prin_union.prin_response_read_resv;
        EXPECT_EQ(keys.pr_generation, 0u);
        EXPECT_EQ(keys.key_count, 0u);
        EXPECT_FALSE(keys.key_list.has_value());
        EXPECT_EQ(resv.additional_len, 0u);
        EXPECT_FALSE(resv.key.has_value());
    }
}

TEST_F(MultipathLibraryTest, NoSenseReplyIsDecodedFromTheDeviceByteOrder) {
    // For CHECK CONDITION with NO SENSE the library returns 9 and leaves the reply as the device
    // sent it: the command completed, so its keys are read, the header put in host order.
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    // The device sends its numbers in big-endian order, which htobe32 reproduces on any host. On a
    // little-endian machine an unconverted length of 16 would be read as 268435456, and the count
    // would become 1024 instead of 2.
    reply.prgeneration = htobe32(9);
    reply.additional_length = htobe32(16);
    fill_keys(reply, 2);
    mp_->prin_result = 9;
    prin_response_t response;
    response.action = PR_IN_READ_KEYS;
    // The result 9 is returned as it is, not turned into 0, so the caller has to recognise it as a
    // completed command. The helper would not decode it, hence the direct calls.
    ASSERT_EQ(linux_mp_reserve_in(device_, PR_IN_READ_KEYS), 9);
    ASSERT_TRUE(linux_mp_decode_reserve_in(&response));
    const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
    EXPECT_EQ(keys.pr_generation, 9u);
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_count, 2u);

    // The classification has to agree with the decoder: if 9 counted as a failure here, the keys
    // just read would not be used.
    pr_reply_t classified;
    classify_multipath(9, classified);
    EXPECT_EQ(classified.outcome, pr_outcome_t::good);
}

TEST_F(MultipathLibraryTest, OtherServiceActionIsIssuedNotDecoded) {
    // A length of one key is set so that decoding this reply as READ KEYS would leave visible
    // traces in the response.
    mp_->prin_reply.prin_descriptor.prin_readkeys.additional_length = 8;
    int32_t result = -1;
    // The result is 0, so the helper does call the decoder. The empty response shows that the
    // decoder itself passes over a service action that is neither READ KEYS nor READ RESERVATION.
    const prin_response_t response = reserve_in(2, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(mp_->prin_calls, 1);
    EXPECT_EQ(mp_->prin[0].rq_servact, 2);
    EXPECT_EQ(response.prin_union.prin_response_read_keys.additional_len, 0u);
    EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    EXPECT_EQ(response.prin_union.prin_response_read_resv.additional_len, 0u);
}

}  // namespace

}  // namespace vorl
