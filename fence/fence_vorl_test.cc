// The vorl calls of the agent and the reading of vorl's status report.
#include "fence_vorl.h"

#include <gtest/gtest.h>

namespace fence {
namespace {

/// A report line as vorl's log writes it.
std::string line(const std::string &text) {
    // The stamp and the process id are arbitrary; the parser looks for "] VORL(" and "): " around
    // them.
    return "[Thu Dec 17 23:10:00 2026] VORL(4242): " + text + "\n";
}

// Ends with the host key block, whose key line looks like an entry of the list, so the tests built
// on it also show that the heading decides.
std::string report_head() {
    return line("Status for /dev/sdb [PGR3 device - not multipath]") + line("") +
           line("SG driver version: 30536") + line("") + line("Host key:") +
           line("    [0a:1b:2c:3d:4e:5f:60:71]") + line("");
}

// The vectors are compared element by element, so the order of the options counts too.
TEST(VorlCalls, ArgumentVectors) {
    EXPECT_EQ(vorl_take_argv("/v", "0123456789abcdef", "/dev/sdb"),
              (std::vector<std::string>{"/v", "-q", "-K", "0123456789abcdef", "-d", "/dev/sdb",
                                        "-c", "PGR3_TAKE"}));
    EXPECT_EQ(vorl_reserve_argv("/v", "/dev/sdb"),
              (std::vector<std::string>{"/v", "-q", "-d", "/dev/sdb", "-c", "PGR3_RESERVE"}));
    EXPECT_EQ(vorl_status_argv("/v", "/dev/sdb"),
              (std::vector<std::string>{"/v", "-d", "/dev/sdb", "-c", "PGR3_STATUS"}));
}

TEST(StatusReport, KeysOfTheListOnlyNotTheHostKey) {
    // Three things surround the two wanted keys: the host key block ahead of the heading, a debug
    // line inside the list, and a key-shaped line after the empty message that closes it. The c0
    // key must therefore be missing from the result.
    const std::string report =
        report_head() + line("Keys registered on disk:") +
        line("    [0a:1b:2c:3d:4e:5f:60:71] - this hosts key") +
        line("    [b0:b1:b2:b3:b4:b5:b6:b7]") +
        "[Thu Dec 17 23:10:00 2026 4242] DEBUG vorl_pgr3_status.cc ->    vorl_pgr3_status:88  : "
        "x\n" +
        line("") + line("Disk is reserved by key [b0:b1:b2:b3:b4:b5:b6:b7] - NOT this host") +
        line("    [c0:c1:c2:c3:c4:c5:c6:c7]");
    EXPECT_EQ(registered_keys(report),
              (std::optional<std::vector<std::string>>{{"0a1b2c3d4e5f6071", "b0b1b2b3b4b5b6b7"}}));
}

TEST(StatusReport, NoKeysIsAnEmptyList) {
    const std::string report = report_head() + line("NO keys registered on disk.") + line("") +
                               line("Disk is NOT reserved");
    // The empty vector is spelled out because a bare {} would make an empty optional, which is the
    // answer for an unreadable disc.
    EXPECT_EQ(registered_keys(report),
              std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST(StatusReport, NoAnswerWithoutAKeyList) {
    // The first four rows never reach a list heading. The last two do, but go on with a line that
    // is no key: "    [0a:1b:2c:3d]" has 17 characters where at least 29 are needed.
    const std::string rows[] = {
        "",
        // The disc could not be opened: the dispatcher's error and no report.
        line("ioctl(/dev/sdx, MHIOCPGR3_STATUS, 0) - No such file or directory"),
        report_head() + line("SCSI get current keylist failed, status = -1") + line(""),
        // A host key line alone is not the list.
        report_head(),
        report_head() + line("Keys registered on disk:") + line("    [0a:1b:2c:3d]") + line(""),
        report_head() + line("Keys registered on disk:") + line("garbage") + line(""),
    };
    for (const std::string &report : rows) {
        SCOPED_TRACE(report);
        // An empty list would count as true here, so this accepts nullopt alone.
        EXPECT_FALSE(registered_keys(report));
    }
}

TEST(StatusReport, HostKeyOfTheReport) {
    EXPECT_EQ(reporting_host_key(report_head() + line("NO keys registered on disk.")),
              std::optional<std::string>("0a1b2c3d4e5f6071"));
    // A well-formed key under another heading is not the host's key.
    EXPECT_FALSE(reporting_host_key(line("Keys registered on disk:") +
                                    line("    [0a:1b:2c:3d:4e:5f:60:71]")));
    EXPECT_FALSE(reporting_host_key(line("Host key:") + line("    [0a:1b:2c:3d:4e:5f:60:7]")));
    // The report ends right after the heading, so the loop runs out before a key is seen.
    EXPECT_FALSE(reporting_host_key(line("Host key:")));
}

}  // namespace
}  // namespace fence
