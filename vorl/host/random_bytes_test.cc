// Random bytes for a new key come from the random devices or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host_key_fixture.h"

namespace vorl {

namespace {

/// zeroed: no bytes made up from the time and the process id.
int no_random_bytes_check() {
    // The 0xee fill lets the zero check below tell a buffer that was cleared from one that was
    // never written.
    std::vector<uint8_t> buffer(8, 0xee);
    const std::optional<fatal_cause> failure =
        failure_of([&] { get_random_bytes(buffer.data(), buffer.size()); });
    // An empty optional compares unequal to the cause, so a call that did not fail returns 1 here
    // before `*failure` is read.
    if (failure != fatal_cause::host_key_file || exit_code_for(*failure) != 6) {
        return 1;
    }
    // A result of 2 means that the call failed with the right cause but left something other than
    // eight zero bytes.
    return buffer == std::vector<uint8_t>(8, 0) ? 0 : 2;
}

// Two 64-byte draws are equal by chance once in 2^512, so equal buffers mean that the bytes are
// not random.
TEST(RandomBytes, DevicesFillTheWholeBuffer) {
    std::vector<uint8_t> a(64, 0), b(64, 0);
    get_random_bytes(a.data(), a.size());
    get_random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
}

TEST(RandomBytes, WithoutARandomDeviceNoBytesAreMadeUp) {
    struct row_t {
        const char *name;
        std::function<bool()> setup;  // in the child's private namespace
    };
    // The rows fail at different steps: an empty tmpfs over /dev leaves no device to open, while
    // /dev/null bound over both devices opens normally and gives end of file on the first read.
    const row_t rows[] = {
        {"no devices", [] { return mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0; }},
        {"devices that end at once",
         [] {
             return mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) == 0 &&
                    mount("/dev/null", "/dev/random", nullptr, MS_BIND, nullptr) == 0;
         }},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        const int rc = run_in_private_namespace([&] {
            StdoutCapture out;
            return row.setup() ? no_random_bytes_check() : 77;
        });
        // The skip returns from the whole test, so one row whose mounts are refused also ends the
        // rows after it.
        if (rc == 77) {
            GTEST_SKIP() << "no private mount namespace available";
        }
        EXPECT_EQ(rc, 0);
    }
}

/// An open of the random devices that fails with EACCES; other paths open as usual.
int open_without_random_devices(const char *path, int flags) {
    // `rfind` with position 0 can match only at the start, so this is a prefix test and it refuses
    // every path under /dev/.
    if (std::string_view(path).rfind("/dev/", 0) == 0) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags);
}

TEST_F(HostKey, NoKeyIsCreatedWithoutRandomBytes) {
    const key_file_io_t saved = key_file_io;
    key_file_io.open = open_without_random_devices;
    StdoutCapture out;
    const std::optional<fatal_cause> failure = failure_of([&] { get_key(); });
    // The table of calls is global, so it is put back before the first ASSERT, which would leave
    // the test early on failure.
    key_file_io = saved;
    ASSERT_EQ(failure, fatal_cause::host_key_file);
    EXPECT_EQ(exit_code_for(*failure), 6);
    EXPECT_TRUE(contains(out.lines(),
                         "LOG: Cannot read random bytes for a new host key from /dev/urandom "
                         "(Permission denied) or /dev/random (Permission denied) - no key "
                         "created"))
        << out.text();
    EXPECT_FALSE(std::filesystem::exists(key_path_));
}

}  // namespace

}  // namespace vorl
