// Tests of the messages to the service manager, received on sockets the tests own.
#include "quickstop_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quickstop {
namespace {

/// A datagram socket bound to a path in a private directory.
class NotifySocketTest : public ::testing::Test {
  protected:
    // Binds the receiving socket before each test, so that datagrams queue there until receive()
    // takes them; sender and receiver can therefore share one thread.
    void SetUp() override {
        char tmpl[] = "/tmp/quickstop_notify_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/notify";
        sock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the terminating zero too. The path has 40 characters, well within sun_path.
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    // The bound socket leaves a file behind, which must go first because rmdir removes only empty
    // directories. The variable is cleared so that a test that stopped early does not pass it on
    // to the next.
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
        ::unsetenv("NOTIFY_SOCKET");
    }
    /// The next datagram, or "" when none is waiting.
    std::string receive() {
        // Larger than the messages sent here; a longer datagram would be cut to 512 bytes.
        char buf[512];
        // Does not wait, so a message that never came shows as "" and fails the comparison instead
        // of hanging the test.
        ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    std::string dir_, path_;
    unique_fd sock_;
};

// The variable is gone before the first send, so both sends show that the notifier kept its own
// copy of the name. Two receives are needed because each message is a datagram of its own, with
// the line break inside the first one kept.
TEST_F(NotifySocketTest, SendsToThePathInNotifySocketAndHidesItFromChildren) {
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    service_notifier notifier = service_notifier::from_environment();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    ASSERT_TRUE(notifier.enabled());
    EXPECT_TRUE(notifier.send("READY=1\nSTATUS=1 disc watched; checks started"));
    EXPECT_TRUE(notifier.send("WATCHDOG=1"));
    EXPECT_EQ(receive(), "READY=1\nSTATUS=1 disc watched; checks started");
    EXPECT_EQ(receive(), "WATCHDOG=1");
}

TEST_F(NotifySocketTest, TakesTheServiceWatchdogTimeoutMeantForThisProcess) {
    // Must outlive the table below, which holds a pointer into it.
    const std::string me = std::to_string(::getpid());
    // No WATCHDOG_PID and this process's own number both accept the timeout of 30 s; process 1
    // stands for some other process, so its row expects 0.
    const std::pair<const char *, long long> cases[] = {
        {nullptr, 30000000}, {me.c_str(), 30000000}, {"1", 0}};
    for (const auto &[pid, usec] : cases) {
        SCOPED_TRACE(pid != nullptr ? pid : "no WATCHDOG_PID");
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "30000000", 1);
        // The first row needs the variable absent, even when the test program itself was started
        // with it.
        if (pid != nullptr) {
            ::setenv("WATCHDOG_PID", pid, 1);
        } else {
            ::unsetenv("WATCHDOG_PID");
        }
        service_notifier notifier = service_notifier::from_environment();
        EXPECT_EQ(notifier.watchdog_usec(), usec);
        // Checked in each row, because the variables must go even when the timeout was meant for
        // another process.
        for (const char *variable : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
            EXPECT_EQ(std::getenv(variable), nullptr) << variable;
        }
    }
}

TEST_F(NotifySocketTest, DoesNothingWithoutAUsableSocketName) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(service_notifier::from_environment().enabled());
    // "", "@", "/" and "x" are shorter than two characters; "relative/notify" is long enough but
    // starts with neither "/" nor "@".
    for (const char *name : {"", "@", "relative/notify", "/", "x"}) {
        service_notifier notifier(name);
        EXPECT_FALSE(notifier.enabled()) << name;
        EXPECT_FALSE(notifier.send("WATCHDOG=1")) << name;
    }
    // A name that nobody listens on: the send fails without blocking or ending the process.
    service_notifier gone(dir_ + "/nobody");
    // The constructor judges only the form of the name, so a missing socket shows first when
    // sending.
    EXPECT_TRUE(gone.enabled());
    EXPECT_FALSE(gone.send("WATCHDOG=1"));
    // None of the failed sends may have reached the fixture's own socket.
    EXPECT_EQ(receive(), "");
}

TEST(StatusText, NamesTheDiscsAndTheTimeOfTheLastCheck) {
    // An empty optional, which the texts show as "?".
    const std::optional<size_t> unknown;
    // The short form appears just where registered is 0, even with an unknown reserved count; an
    // unknown registered count is not 0 and gives the long form. The singular "disc" needs exactly
    // 1 reserved and 0 registered.
    const struct {
        std::optional<size_t> reserved, registered;
        long long ms;
        const char *text;
    } cases[] = {
        {0, 0, 12, "0 discs watched; last check passed in 12 ms"},
        {1, 0, 3, "1 disc watched; last check passed in 3 ms"},
        {4, 0, 1520, "4 discs watched; last check passed in 1520 ms"},
        // Discs only registered on are named apart.
        {0, 1, 5, "discs watched: 0 reserved, 1 registered; last check passed in 5 ms"},
        {2, 3, 9, "discs watched: 2 reserved, 3 registered; last check passed in 9 ms"},
        // A list that could not be counted.
        {unknown, 0, 7, "? discs watched; last check passed in 7 ms"},
        {2, unknown, 7, "discs watched: 2 reserved, ? registered; last check passed in 7 ms"},
        {unknown, 1, 7, "discs watched: ? reserved, 1 registered; last check passed in 7 ms"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(status_text(c.reserved, c.registered, c.ms), c.text);
    }
}

}  // namespace
}  // namespace quickstop
