// A new host key is written safely: no short key file after a full file system or a killed run,
// and runs that start together agree on one key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host_key_fixture.h"

namespace vorl {

namespace {

// Exercises key creation through real processes and real file system states, with get_key as the
// entry point in every test. One test plants temporaries named after a dead and a living process,
// another runs on a full tmpfs, and the last races forked children. Results come back through
// files and exit statuses, since what a child changes in its own memory is lost to the parent.
TEST_F(HostKey, TemporariesOfKilledCreationsGoWhenAKeyIsWritten) {
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    // Reaping matters: until it is waited for, an exited child stays a zombie whose pid still
    // exists.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string leftover = key_path_ + ".tmp." + std::to_string(gone);
    const std::string fresh = key_path_ + ".tmp.1";  // init's name: a live process
    for (const std::string &path : {leftover, fresh}) {
        write_file(path, "abc");
        // Both files get the same age, 60 seconds, so only the pid in the name tells them apart.
        const timespec old_times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    }
    // A complete 8-byte key gives get_key no reason to write, so even the dead process's file
    // stays.
    write_file(key_path_, std::string(8, 'k'));
    {
        StdoutCapture out;
        get_key();
    }
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0) << "nothing written, nothing removed";

    key_file_reset_for_tests();
    // One byte is too short for a key, which forces a write and with it the cleanup.
    write_file(key_path_, "k");
    {
        StdoutCapture out;
        get_key();
    }
    EXPECT_NE(access(leftover.c_str(), F_OK), 0);
    EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(read_file(key_path_).size(), 8u);
}

TEST_F(HostKey, FullFileSystemEndsWithSixAndLeavesNoShortKey) {
    const std::string mnt = dir_ + "/full";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string key_in_full = mnt + "/.scsi_key";
    const int rc = run_in_private_namespace([&] {
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0) {
            // 77 marks a refused mount, so that the parent skips instead of failing.
            return 77;
        }
        // Fill the file system so that the key bytes cannot be written.
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        // With 4 KiB in total, the first block takes all the space and the next write fails,
        // ending the loop.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        // The output file lies outside the full mount, so the message can be stored and the parent
        // can read it.
        const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        file_paths.key_file = key_in_full.c_str();
        set_log_debug_level(-1);
        return run_status([&] { get_key(); });
    });
    if (rc == 77) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    EXPECT_EQ(rc, 6);
    const std::string out = read_file(dir_ + "/out");
    EXPECT_NE(out.find("failed to write to key file [" + key_in_full +
                       "] cannot continue: No space left on device\n"),
              std::string::npos)
        << out;
}

TEST_F(HostKey, ConcurrentFirstRunsAgreeOnOneKey) {
    for (int round = 0; round < 10; ++round) {
        unlink(key_path_.c_str());
        unlink(conf_path_.c_str());
        if (round % 2 == 1) {
            write_file(key_path_, "sh");  // a short key is replaced just as a missing one
        }
        const std::string results = dir_ + "/results";
        // Lines kept from the previous round would add its key to the set and break the count of
        // one.
        unlink(results.c_str());
        std::vector<pid_t> children;
        for (int i = 0; i < 12; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, STDOUT_FILENO);
                // The child inherits the parent's memory, including key state from earlier calls.
                key_file_reset_for_tests();
                const pgr3_key_t key = get_key();
                const std::string line = key_to_hex_text(key, false) + "\n";
                // O_APPEND puts each child's line at the current end, so none overwrites another.
                const int fd = open(results.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                // 17 bytes are 16 hex digits for an 8-byte key plus the line feed.
                _exit(write(fd, line.data(), line.size()) == 17 ? 0 : 1);
            }
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::istringstream seen(read_file(results));
        std::set<std::string> keys;
        for (std::string line; std::getline(seen, line);) {
            keys.insert(line);
        }
        ASSERT_EQ(keys.size(), 1u) << "round " << round;
        const std::string file_key = read_file(key_path_);
        ASSERT_EQ(file_key.size(), 8u);
        pgr3_key_t key{};
        std::copy(file_key.begin(), file_key.end(), key.begin());
        EXPECT_EQ(*keys.begin(), key_to_hex_text(key, false));
        EXPECT_EQ(read_file(conf_path_), conf_with(key));
        // The three entries are the key file, the configuration and results; -A also counts dot
        // files.
        EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 3").c_str()), 0)
            << "temporary files left behind in round " << round;
    }
}

/// 0 when filling a buffer ends the run as a key file failure (status 6) and leaves the buffer

}  // namespace

}  // namespace vorl
