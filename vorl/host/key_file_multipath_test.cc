// Every command but the assertion brings the multipath configuration in line with the host key;
// a failure to do so ends the run, except in an assertion run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host_key_fixture.h"

namespace vorl {

namespace {

TEST_F(HostKey, KeyFileReadOnceConfigurationCheckedOnEveryCall) {
    // The explicit length is needed because the fifth byte is zero and would otherwise end the
    // string after four bytes.
    const std::string content("\xaa\xbb\xcc\xdd\x00\x11\x22\x33", 8);
    write_file(key_path_, content);
    StdoutCapture out;
    const pgr3_key_t first = get_key();
    // With the file gone, the second call can only succeed from the cached key.
    ASSERT_EQ(unlink(key_path_.c_str()), 0);
    // A stale entry put in between the calls shows that the configuration is compared again each
    // time, although the key is not.
    write_file(conf_path_, "defaults {\n    reservation_key 0x1\n}\n");
    const char *text = nullptr;
    const pgr3_key_t second = get_key(&text);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(text, "aa:bb:cc:dd:00:11:22:33");
    EXPECT_NE(access(key_path_.c_str(), F_OK), 0);  // not read, so not recreated either
    EXPECT_EQ(read_file(conf_path_), "defaults {\n    reservation_key 0xaabbccdd00112233\n}\n");
    const auto lines = out.lines();
    // Two configuration checks against a single key read: load_host_key returns early once the
    // cache is filled, while the alignment has no such shortcut.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "DEBUG: Checking [" + conf_path_ + "] for correct key."),
              2);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string &l) { return l.rfind("DEBUG: Read key", 0) == 0; }),
        1);
}

TEST_F(HostKey, MultipathFailureEndsWithSix) {
    write_file(key_path_, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // A regular file used as a directory makes every access below it fail with ENOTDIR, whatever
    // rights the test runs with.
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/multipath.conf";
    // The global keeps only the pointer, so below_file has to outlive the get_key call.
    file_paths.multipath_conf = below_file.c_str();
    StdoutCapture out;
    const std::optional<fatal_cause> failure = failure_of([&] { get_key(); });
    ASSERT_EQ(failure, fatal_cause::multipath_conf);
    EXPECT_EQ(exit_code_for(*failure), 6);
    EXPECT_TRUE(contains(out.lines(),
                         "LOG: Failed to update multipath configuration with new key "
                         "[01:02:03:04:05:06:07:08] cannot continue: -3"))
        << out.text();
    EXPECT_EQ(access(below_file.c_str(), F_OK), -1);
}

// Same broken path as in the test before, but with assertion_run set the failure is logged and the
// function returns normally, so the caller still receives the key.
TEST_F(HostKey, MultipathFailureInAssertionRunIsLoggedAndTheKeyReturned) {
    write_file(key_path_, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/multipath.conf";
    file_paths.multipath_conf = below_file.c_str();
    options_.settings.assertion_run = true;
    StdoutCapture out;
    const char *text = nullptr;
    get_key(&text);
    const auto lines = out.lines();
    EXPECT_STREQ(text, "01:02:03:04:05:06:07:08");
    // The number is the failed step from the result; the text in brackets comes from the errno
    // saved right after the call.
    EXPECT_TRUE(contains(lines,
                         "LOG: Failed to update multipath configuration with new key "
                         "[01:02:03:04:05:06:07:08]: -3 (Not a directory) - continuing the check"))
        << out.text();
    // The failure branch must not also report success.
    EXPECT_FALSE(contains(lines, "DEBUG: Multipath conf has correct key."));
}

/// Open and read calls that fail with a chosen error.

}  // namespace

}  // namespace vorl
