// The watchdog's test fixture (quickstop_test_fixture.h).
#include "quickstop_test_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quickstop {

// Builds a private world for each watchdog test and takes it down again, with helpers to script
// stub programs and to read back what they logged. SetUp makes the directory first, since the
// settings, the stubs and the file system type all derive from it, and constructs the watchdog
// last. Stub runs append to one call log, which is the record tests inspect. The free functions
// cover file system types and notification sockets.
long fs_type(const std::string &path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 ? static_cast<long>(fs.f_type) : -1;
}

// `name` must not be empty and must fit in sun_path.
unique_fd bind_abstract_datagram(const std::string &name) {
    unique_fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading "@" is skipped and sun_path[0] stays zero, which marks the address as abstract.
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    // The length counts only the name, because trailing zeros would belong to an abstract address:
    // "@qs" binds a zero byte, "q" and "s", three bytes past the offset.
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
        return unique_fd();
    }
    return sock;
}

std::vector<std::string> received_messages(int sock) {
    std::vector<std::string> messages;
    char buf[512];
    ssize_t n;
    // Ends on an empty queue, an error or an empty datagram; a datagram over 512 bytes is cut.
    while ((n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        messages.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages;
}

void WatchdogTest::SetUp() {
    char tmpl[] = "/tmp/quickstop_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::mkdir((dir_ + "/bin").c_str(), 0755);
    ::mkdir((dir_ + "/etc").c_str(), 0755);
    point_settings_into_dir();
    write_stubs_and_files();
    const char *old_path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    old_path_ = old_path != nullptr ? old_path : "";
    ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    w_.emplace(s_, system_);
    // Generous for a loaded machine; the tests of the limit set their own.
    w_->check_limit = milliseconds(10000);
}

void WatchdogTest::point_settings_into_dir() {
    // The settings hold bare pointers; keep() stores each string in a list, whose elements never
    // move, so earlier pointers survive later additions.
    s_.init_query = keep(dir_ + "/bin/kvncdb read linux_mpath_enabled");
    s_.init_plain = keep(dir_ + "/bin/vorl -I");
    s_.init_multipath = keep(dir_ + "/bin/vorl-mp -I");
    s_.check_query = keep(dir_ + "/bin/kvncdb read prop_linux_mpath_enabled");
    s_.check_plain = keep(dir_ + "/bin/vorl");
    s_.check_multipath = keep(dir_ + "/bin/vorl-mp");
    s_.marker = keep(dir_ + "/etc/.do_not_panic");
    s_.reserved_drives = keep(dir_ + "/etc/.reserved_drives");
    s_.trigger = keep(dir_ + "/trigger");
    s_.prepare_command = keep("prepare " + dir_ + "/etc/prepared");
    s_.store = keep(dir_ + "/etc/kvncdb.conf");
    s_.boot_mark = keep(dir_ + "/etc/.quickstop_boot");
    s_.hardware_watchdog = keep(dir_ + "/watchdog");
    // SetUp does not create this directory, so neither flag exists at first.
    s_.init_flag_dir = keep(dir_ + "/run");
    s_.init_flag = keep(dir_ + "/run/initialised");
    s_.boot_id = keep(dir_ + "/boot_id");
    s_.failed_flag = keep(dir_ + "/run/failed");
    s_.failed_mark = keep(dir_ + "/etc/.quickstop_failed");
    s_.registered_drives = keep(dir_ + "/etc/.registered_drives");
    s_.trigger_fs_type = fs_type(dir_);
    s_.pause = milliseconds(10);
    s_.command_bound = milliseconds(10000);
    // Bounds on calls that answer at once unless a test stalls them: long enough for a busy
    // machine; the tests of a stalled call set their own.
    s_.marker_bound = milliseconds(10000);
    s_.removal_bound = milliseconds(10000);
    s_.files_bound = milliseconds(10000);
    s_.metrics_bound = milliseconds(10000);
    s_.reboot_fallback = milliseconds(400);
}

void WatchdogTest::write_stubs_and_files() {
    for (const char *name : {"vorl", "vorl-mp", "prepare"}) {
        stub(name, "exit 0");
    }
    stub("kvncdb", "exit 1");
    write(s_.trigger, "");
    write(s_.hardware_watchdog, "");
    write(s_.boot_id, "6c1d9a52-0d6e-4a38-9b39-1f6f3e0c1a11\n");
}

void WatchdogTest::TearDown() {
    // The watchdog refers to system_, so it goes first; stalled calls are then let go, and
    // system_'s destructor waits for them.
    w_.reset();
    system_.release();
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Truncates, so a test can replace a stub by name. The exit status is that of `body`; `vorl -I`
// logs "vorl -I".
void WatchdogTest::stub(const std::string &name, const std::string &body) {
    std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << dir_ << "/calls'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
}

void WatchdogTest::write(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

// A missing file reads as empty text, as the call log does before any stub runs.
std::string WatchdogTest::read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WatchdogTest::exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

void WatchdogTest::forget_calls() const {
    ::unlink((dir_ + "/calls").c_str());
}

// A failure ends only this helper, not the calling test.
void WatchdogTest::prove() {
    std::string error;
    ASSERT_TRUE(prove_trigger(*w_, &error)) << error;
}

}  // namespace quickstop
