/*
 * Checks path splitting, link resolution and the removal of leftover copies, the last two against
 * a real file system. Those two tests build their entries in a temporary directory and run a table
 * of cases whose rows carry the expected result. Ids of gone processes come from children that
 * were forked and reaped, and ages are set through timestamps, so no test has to wait for a file
 * to grow old. The leftover test creates its whole table first, runs one removal over the
 * directory, and only then looks up each entry.
 */
#include "host/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_files.h"

namespace vorl {

namespace {

/// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    // The wait is what frees the id: until it is reaped, an ended child stays a zombie and still
    // counts as an existing process.
    const pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the test
        // process, whose output could otherwise appear twice.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

/// Sets the modification time of `path` (not following a link) to `age_s` seconds ago.
void age(const std::string &path, int age_s) {
    const timespec when{time(nullptr) - age_s, 0};
    const timespec times[2] = {when, when};
    // Following the link would age its target and leave the link itself young, so the link case
    // could pass because of its age instead of its type.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(PathParts, ParentAndBase) {
    EXPECT_EQ(parent_dir("/etc/multipath.conf"), "/etc");
    EXPECT_EQ(parent_dir("/multipath.conf"), "/");
    EXPECT_EQ(parent_dir("multipath.conf"), ".");
    EXPECT_EQ(base_name("/etc/multipath.conf"), "multipath.conf");
    EXPECT_EQ(base_name("multipath.conf"), "multipath.conf");
}

TEST(ResolveLinkChain, FollowsEveryLinkOfTheLastComponent) {
    TempDir temp("vorl_links_");
    const std::string &d = temp.path();
    ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/etc").c_str(), 0755), 0);
    write_file(d + "/real/mp.conf", "x");
    ASSERT_EQ(symlink((d + "/real/mp.conf").c_str(), (d + "/etc/absolute").c_str()), 0);
    ASSERT_EQ(symlink("../real/mp.conf", (d + "/etc/relative").c_str()), 0);
    ASSERT_EQ(symlink("relative", (d + "/etc/chain").c_str()), 0);
    ASSERT_EQ(symlink("../real/missing.conf", (d + "/etc/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop_b", (d + "/etc/loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", (d + "/etc/loop_b").c_str()), 0);
    // Expected paths keep the ".." because targets are joined as text: etc/chain leads to
    // etc/relative, and that to etc/../real/mp.conf.
    const struct {
        std::string path;
        std::string resolved;  // empty: fails with ELOOP
    } cases[] = {
        {d + "/real/mp.conf", d + "/real/mp.conf"},         // no link
        {d + "/etc/none", d + "/etc/none"},                 // does not exist
        {d + "/etc/absolute", d + "/real/mp.conf"},         // absolute target
        {d + "/etc/relative", d + "/etc/../real/mp.conf"},  // relative to the link's directory
        {d + "/etc/chain", d + "/etc/../real/mp.conf"},     // link to a link
        {d + "/etc/dangling", d + "/etc/../real/missing.conf"},
        {d + "/etc/loop_a", ""},
    };
    for (const auto &c : cases) {
        // Cleared so that an ELOOP seen below was set by this call.
        errno = 0;
        EXPECT_EQ(resolve_link_chain(c.path), c.resolved) << c.path;
        if (c.resolved.empty()) {
            EXPECT_EQ(errno, ELOOP) << c.path;
        }
    }
}

TEST(RemoveDeadLeftovers, OnlyOldRegularFilesOfGoneProcessesWithTheExactName) {
    TempDir temp("vorl_leftovers_");
    const std::string &d = temp.path();
    // One id per kind of entry, since the names are built from the ids and would otherwise
    // collide.
    const std::string dead = std::to_string(dead_pid());
    const std::string dead_link = std::to_string(dead_pid());
    const std::string dead_dir = std::to_string(dead_pid());
    const std::string dead_young = std::to_string(dead_pid());
    write_file(d + "/victim", "must survive");
    enum kind_t { regular, link, directory };
    // Only the first row may go. A leading zero spells the same id, but not the way a decimal id
    // is written, and 99999999999 is beyond a 32-bit process id.
    const struct {
        std::string name;
        kind_t kind;
        int age_s;
        bool removed;
    } cases[] = {
        {"mp.conf.new." + dead, regular, 60, true},
        {"mp.conf.new." + std::to_string(getpid()), regular, 60, false},  // this process
        {"mp.conf.new.1", regular, 60, false},                            // init is alive
        {"mp.conf.new." + dead + "x", regular, 60, false},
        {"mp.conf.new.0" + dead, regular, 60, false},
        {"mp.conf.new.", regular, 60, false},
        {"mp.conf.new.99999999999", regular, 60, false},
        {"xmp.conf.new." + dead, regular, 60, false},
        {"mp.conf.tmp." + dead, regular, 60, false},
        {"mp.conf.new." + dead_link, link, 60, false},
        {"mp.conf.new." + dead_dir, directory, 60, false},
        {"mp.conf.new." + dead_young, regular, 2, false},  // written a moment ago
    };
    for (const auto &c : cases) {
        const std::string path = d + "/" + c.name;
        if (c.kind == regular) {
            write_file(path, "partial");
        } else if (c.kind == link) {
            ASSERT_EQ(symlink((d + "/victim").c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        // Comes after the creation, which stamps the entry with the current time.
        age(path, c.age_s);
    }
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The default minimum age of 5 s applies, which puts 60 s on the old side and 2 s on the young
    // one.
    const int removed = remove_dead_leftovers(fd, "mp.conf.new.");
    close(fd);

    int expected_removed = 0;
    for (const auto &c : cases) {
        const bool gone = !exists(d + "/" + c.name);
        EXPECT_EQ(gone, c.removed) << c.name;
        expected_removed += c.removed ? 1 : 0;
    }
    EXPECT_EQ(removed, expected_removed);
    EXPECT_EQ(read_file(d + "/victim"), "must survive");
}

}  // namespace

}  // namespace vorl
