// The host key tests' fixture: a private key file and multipath configuration, and helpers that
// run a piece of the program as its main would and report how it ended.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"
#include "host/key_file.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "vocabulary/fatal.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

inline std::string key_bytes(const pgr3_key_t &key) {
    return std::string(key.begin(), key.end());
}

inline bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/// The condition `body` threw to end the run, if any.
template <typename F>
std::optional<fatal_cause> failure_of(F body) {
    try {
        body();
    } catch (const fatal_error &fatal) {
        return fatal.failure();
    }
    return std::nullopt;
}

/// The status a run that calls `body` ends with, as the program's main gives it: 0, or the exit
/// code of the condition thrown. For forked children, which then end with it.
template <typename F>
int run_status(F body) {
    const std::optional<fatal_cause> failure = failure_of(body);
    std::fflush(stdout);
    return failure ? exit_code_for(*failure) : 0;
}

/// Runs `body` in a forked child with a private mount namespace; 77 from the child means the
/// namespace could not be had.
template <typename F>
int run_in_private_namespace(F body) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class HostKey : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        key_path_ = dir_ + "/.scsi_key";
        conf_path_ = dir_ + "/multipath.conf";
        saved_ = file_paths;
        file_paths.key_file = key_path_.c_str();
        file_paths.multipath_conf = conf_path_.c_str();
        key_file_reset_for_tests();
        set_log_debug_level(1);
    }
    void TearDown() override {
        set_log_debug_level(-1);
        key_file_reset_for_tests();
        file_paths = saved_;
    }

    pgr3_key_t get_key(const char **text = nullptr) {
        const pgr3_key_t *key = nullptr;
        const char *key_str = nullptr;
        read_host_key_and_align_multipath_conf(options_.settings, &key, &key_str);
        if (text != nullptr) {
            *text = key_str;
        }
        return *key;
    }

    std::string conf_with(const pgr3_key_t &key) {
        return "# Section added by KVN-3\ndefaults {\n    reservation_key 0x" +
               key_to_hex_text(key, false) + "\n}\n";
    }

    run_t options_;
    file_paths_t saved_;
    TempDir temp_{"vorl_hostkey_"};
    std::string dir_, key_path_, conf_path_;
};

}  // namespace vorl
