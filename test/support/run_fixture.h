// Test fixture of the reservation operations: one software logical unit with a path for this
// host and paths for other hosts, the run's files in a private directory, and captured output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/run.h"
#include "host/key_file.h"
#include "host/registered_drives.h"
#include "soft_scsi_target.h"
#include "test_files.h"
#include "vocabulary/command_table.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"
#include "vocabulary/process_end.h"

namespace vorl {

/// Declared weak so that the tests that switch hosts skip, rather than fail to link, while the
/// key file unit lacks the hook.
void key_file_reset_for_tests() __attribute__((weak));

namespace pgr3_test {

/// This host's key, in the key file for every test of the process.
inline constexpr pgr3_key_t kHostKey{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
/// Keys of other hosts.
inline constexpr pgr3_key_t kOtherKey{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7};
inline constexpr pgr3_key_t kThirdKey{0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
/// A key this host's path registered earlier under another key file.
inline constexpr pgr3_key_t kStaleKey{0x5a, 0x5a, 0x5a, 0x5a, 0x00, 0x00, 0x00, 0x01};

inline constexpr const char *kHostKeyText = "0a:1b:2c:3d:4e:5f:60:71";
inline constexpr const char *kOtherKeyText = "b0:b1:b2:b3:b4:b5:b6:b7";

/// The two nexuses of a unit shared by this host and another host.
struct two_hosts_t {
    int me;
    int them;
};

/// Adds a path for this host and one for another host, registers both keys and lets `holder`
/// reserve the unit with WERO: 0 this host, 1 the other host, -1 nobody.
inline two_hosts_t share_between_two_hosts(soft_scsi::soft_scsi_target &unit, int holder) {
    const two_hosts_t hosts{unit.add_path(), unit.add_path()};
    unit.set_registration(hosts.me, kHostKey);
    unit.set_registration(hosts.them, kOtherKey);
    if (holder >= 0) {
        unit.set_reservation(holder == 0 ? hosts.me : hosts.them, soft_scsi::kTypeWERO);
    }
    return hosts;
}
/// Two paths (I_T nexuses) of this host to a unit and one of another host.
struct host_paths_t {
    int me;
    int me_again;
    int them;
};

/// Adds two paths for this host and one for another host registered with kOtherKey; this
/// host's key is listed for `me` and for `me_again` as asked. Nobody holds the unit yet.
inline host_paths_t this_host_on_two_paths(soft_scsi::soft_scsi_target &unit, bool key_on_me,
                                           bool key_on_me_again) {
    const host_paths_t paths{unit.add_path(), unit.add_path(), unit.add_path()};
    unit.set_registration(paths.them, kOtherKey);
    if (key_on_me) {
        unit.set_registration(paths.me, kHostKey);
    }
    if (key_on_me_again) {
        unit.set_registration(paths.me_again, kHostKey);
    }
    return paths;
}

inline constexpr const char *kThirdKeyText = "c0:c1:c2:c3:c4:c5:c6:c7";
inline constexpr const char *kStaleKeyText = "5a:5a:5a:5a:00:00:00:01";

/// The command table row named `name`; a test failure (and the first row) when there is none.
inline const st_command_t *command_named(const char *name) {
    for (const st_command_t *row = command_table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row;
        }
    }
    ADD_FAILURE() << "no command " << name;
    return &command_table[0];
}

/// The private directory holding the key file, the multipath configuration and the
/// reserved-drives files; created once per process and pointed at by file_paths.
inline const std::filesystem::path &run_dir() {
    static const std::filesystem::path dir = [] {
        char name[] = "/tmp/vorl_pgr3_test.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::filesystem::path p(name);
        static std::string key_file = (p / ".scsi_key").string();
        static std::string mp_conf = (p / "multipath.conf").string();
        static std::string resdrv = (p / ".reserved_drives").string();
        static std::string resdrv_lock = (p / ".reserved_drives.new").string();
        static std::string debug_switch = (p / "vorl_debug_on").string();
        file_paths.key_file = key_file.c_str();
        file_paths.multipath_conf = mp_conf.c_str();
        file_paths.reserved_drives = resdrv.c_str();
        file_paths.reserved_drives_lock = resdrv_lock.c_str();
        file_paths.debug_switch = debug_switch.c_str();
        const pid_t owner = getpid();
        static std::filesystem::path cleanup;
        cleanup = p;
        // Only the creating process removes it; death-test children share it.
        static pid_t cleanup_owner;
        cleanup_owner = owner;
        std::atexit([] {
            if (getpid() == cleanup_owner) {
                std::error_code ec;
                std::filesystem::remove_all(cleanup, ec);
            }
        });
        return p;
    }();
    return dir;
}

/// Writes `key` into the key file.
inline void write_key_file(const pgr3_key_t &key) {
    std::ofstream out(file_paths.key_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(key.data()), static_cast<std::streamsize>(key.size()));
}

/// True when the key file unit can be made to read the key file again.
inline bool can_switch_host_key() {
    return &key_file_reset_for_tests != nullptr;
}

/// Makes `key` this process's host key from the next key fetch on.
inline void switch_host_key(const pgr3_key_t &key) {
    write_key_file(key);
    key_file_reset_for_tests();
}

/// Replaces the reserved-drives file with `paths`, one a line.
inline void write_reserved_drives(const std::vector<std::string> &paths) {
    write_lines(file_paths.reserved_drives, paths);
}

/// Makes kHostKey the key in the key file and removes the reserved- and registered-drives
/// files and their locks that an earlier test left in run_dir().
inline void reset_run_files() {
    run_dir();
    write_key_file(kHostKey);
    if (can_switch_host_key()) {
        key_file_reset_for_tests();
    }
    std::error_code ec;
    std::filesystem::remove(file_paths.reserved_drives, ec);
    std::filesystem::remove(file_paths.reserved_drives_lock, ec);
    std::filesystem::remove(run_dir() / kRegisteredDrivesName, ec);
    std::filesystem::remove(run_dir() / kRegisteredDrivesLockName, ec);
}

/// Removes the log prefix "[stamp] VORL(pid): " of an information or error line, and the
/// debug prefix "[stamp pid] DEBUG file->function:line: " of a debug line, leaving the text.
inline std::string strip_prefix(const std::string &line) {
    if (line.empty() || line[0] != '[') {
        return line;
    }
    const size_t close = line.find("] ");
    if (close == std::string::npos) {
        return line;
    }
    if (line.compare(close, 7, "] VORL(") == 0) {
        const size_t end = line.find("): ", close);
        return end == std::string::npos ? line : line.substr(end + 3);
    }
    if (line.compare(close, 8, "] DEBUG ") == 0) {
        // File and function are each exactly 20 characters wide.
        const size_t colon = close + 8 + 20 + 2 + 20;
        const size_t end = line.find(": ", colon);
        return end == std::string::npos ? line : line.substr(end + 2);
    }
    return line;
}

/// Splits captured output into lines (without their line feeds).
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// Captured output as message texts: prefixes stripped, debug lines kept only when `debug`.
inline std::vector<std::string> messages(const std::string &text, bool debug = false) {
    std::vector<std::string> out;
    for (const std::string &line : split_lines(text)) {
        const bool is_debug = line.find("] DEBUG ") != std::string::npos;
        if (is_debug && !debug) {
            continue;
        }
        out.push_back(strip_prefix(line));
    }
    return out;
}

/// True when some message equals `text`.
inline bool has_message(const std::vector<std::string> &msgs, const std::string &text) {
    for (const std::string &m : msgs) {
        if (m == text) {
            return true;
        }
    }
    return false;
}

/// In a death-test child: standard output into `path`, created anew; the child ends with 90
/// when that cannot be.
inline void stdout_into_file(const std::string &path) {
    std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::_Exit(90);
    }
    ::close(fd);
}

/// Ends the process as the program's main does when a run asks to end at once.
[[noreturn]] inline void end_as_main_does(const process_end_t &end) {
    std::fflush(stdout);
    _exit(end.status);
}

/// Raises the debug threshold for the lifetime of the object.
class debug_level_guard {
  public:
    explicit debug_level_guard(int32_t amount) : amount_(amount) { set_log_debug_level(amount); }
    ~debug_level_guard() { set_log_debug_level(-amount_); }
    debug_level_guard(const debug_level_guard &) = delete;
    debug_level_guard &operator=(const debug_level_guard &) = delete;

  private:
    int32_t amount_;
};

/// One logical unit: path `self` is this host's, `other` and `third` are other hosts'.
class pgr3_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_run_files();
        self = lun.add_path();
        other = lun.add_path();
        third = lun.add_path();
        use_path(self);
    }

    void TearDown() override {
        if (dev.fd) {
            close_device(*opts.current_device);
        }
        opts.current_device = nullptr;
    }

    /// Makes path `nexus` the current (closed) device.
    void use_path(int nexus) {
        if (dev.fd) {
            close_device(*opts.current_device);
        }
        dev = make_disk_device(lun.path(nexus).c_str());
        opts.current_device = &dev;
    }

    /// Opens the current device as the dispatcher does.
    void open_device() { ASSERT_TRUE(vorl::open_device(*opts.current_device)); }

    /// Registers `key` for `nexus` and reserves with the default type.
    void reserve_for(int nexus, const pgr3_key_t &key, uint8_t type = soft_scsi::kTypeWERO) {
        lun.set_registration(nexus, key);
        lun.set_reservation(nexus, type);
    }

    /// PERSISTENT RESERVE OUT requests of `action` the unit received.
    size_t prout_count(int action = -1) const {
        size_t n = 0;
        for (const auto &r : lun.prout_log()) {
            if (action < 0 || r.action == action) {
                ++n;
            }
        }
        return n;
    }

    void start_capture() { ::testing::internal::CaptureStdout(); }
    /// Message texts written since start_capture (debug lines only when asked for).
    std::vector<std::string> stop_capture(bool debug = false) {
        captured = ::testing::internal::GetCapturedStdout();
        return messages(captured, debug);
    }

    soft_scsi::soft_scsi_target lun;
    int self = -1;
    int other = -1;
    int third = -1;
    run_t opts;
    disk_device_t dev;
    std::string captured;
    /// Why the last reserve failed (its status or library code).
    int32_t reserve_status = 0;
};

/// pgr3_fixture with this host's path open, as the dispatcher hands a disc to an operation.
class open_disc_fixture : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        open_device();
    }
    /// This host's path to the unit.
    std::string path() const { return lun.path(self); }
};

}  // namespace pgr3_test

}  // namespace vorl
