// What the watchdog tells others: the service manager's readiness, watchdog and status messages,
// and the metrics file.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

TEST_F(WatchdogTest, TellsTheServiceManagerWhenReadyAndAfterEveryGoodCheck) {
    const std::string name = "@quickstop_test." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    write(s_.reserved_drives, "/dev/sda\n\n/dev/sdb\n");
    w_->notifier = service_notifier(name);
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    const std::vector<std::string> messages = received_messages(sock.get());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "READY=1\nSTATUS=2 discs watched; checks started");
    const std::string fed = "WATCHDOG=1\nSTATUS=2 discs watched; last check passed in ";
    for (size_t i = 1; i < 3; ++i) {
        const std::string &m = messages[i];
        // The time of the check, in whole milliseconds.
        bool well_formed = m.size() > fed.size() + 3 && m.compare(0, fed.size(), fed) == 0 &&
                           m.compare(m.size() - 3, 3, " ms") == 0 &&
                           m.find_first_not_of("0123456789", fed.size()) == m.size() - 3;
        EXPECT_TRUE(well_formed) << m;
    }
    // A failed check feeds nothing.
    stub("vorl", "exit 1");
    check_once(*w_, s_.check_plain);
    char buf[512];
    EXPECT_EQ(::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT), -1);
}

TEST_F(WatchdogTest, LengthensAServiceWatchdogShorterThanTheLongestGapBetweenChecks) {
    const std::string name = "@quickstop_test_usec." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    // A budget of 30 s: checks may come 35 s (limit) + 10 ms (pause) apart, plus 5 s of slack.
    store("assert_budget_ms=30000\n");
    const std::pair<long long, const char *> cases[] = {
        {30000000, "READY=1\nSTATUS=0 discs watched; checks started\nWATCHDOG_USEC=40010000"},
        {40010000, "READY=1\nSTATUS=0 discs watched; checks started"},
        {0, "READY=1\nSTATUS=0 discs watched; checks started"},
    };
    for (const auto &[usec, ready] : cases) {
        SCOPED_TRACE(usec);
        w_.emplace(s_, system_);
        w_->notifier = service_notifier(name, usec);
        EXPECT_EQ(run_watchdog(*w_, 0), 0);
        char buf[512];
        ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "", ready);
    }
}

TEST_F(WatchdogTest, ABudgetThatGrowsLengthensTheServiceWatchdogBeforeTheNextCheck) {
    const std::string name = "@quickstop_test_grow." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    w_->notifier = service_notifier(name, 30000000);
    EXPECT_EQ(run_watchdog(*w_, 0), 0);
    received_messages(sock.get());
    // 30 s, read between two checks: the service manager hears of the 40.01 s gap at once, not
    // with the pet after the first check that may take it.
    store("assert_budget_ms=30000\n");
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(received_messages(sock.get()), std::vector<std::string>{"WATCHDOG_USEC=40010000"});
    EXPECT_EQ(w_->notifier.watchdog_usec(), 40010000);
}

/// Parses `path` with the Prometheus client's own parser of the text format (Debian's
/// python3-prometheus-client, for the system's interpreter) and returns one line
/// "family type sample{labels} value" per sample; empty when it cannot.
std::string parse_with_prometheus_client(const std::string &path) {
    const std::string command =
        "/usr/bin/python3 -c '\n"
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in f.samples:\n"
        "        labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
        "        print(f.name, f.type, s.name + \"{\" + labels + \"}\", s.value)\n"
        "' " +
        path + " 2>&1";
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    return ::pclose(pipe) == 0 ? out : "parser failed: " + out;
}

/// Each of `lines` is found in `parsed`.
void expect_lines(const std::string &parsed, std::initializer_list<const char *> lines) {
    for (const char *line : lines) {
        EXPECT_NE(parsed.find(line), std::string::npos) << line << "\nin:\n" << parsed;
    }
}

class MetricsTest : public WatchdogTest {
  protected:
    /// Three good checks, each handing back its counters, with a metrics directory, two discs
    /// reserved and three registered, and a budget of 2.5 s.
    void run_three_good_checks() {
        ::mkdir(metrics_dir().c_str(), 0755);
        store("quickstop_metrics_dir=" + metrics_dir() + "\nassert_budget_ms=2500\n");
        write(s_.reserved_drives, "/dev/sda\n/dev/sdb\n");
        write(s_.registered_drives, "/dev/sdc\n/dev/sdd\n/dev/mapper/mpathe\n");
        // The check hands back its counters on the descriptor named in its environment, and
        // only there: its output stays empty.
        stub("vorl", "[ \"$1\" = -a ] && echo 'reissued=2 checked=5' >&$VORL_COUNTS_FD; exit 0");
        s_.metrics_interval = milliseconds(0);
        w_.emplace(s_, system_);
        EXPECT_EQ(run_watchdog(*w_, 3), 0);
    }
    std::string metrics_dir() const { return dir_ + "/metrics"; }
    std::string parsed() const {
        return parse_with_prometheus_client(metrics_dir() + "/quickstop.prom");
    }
};

TEST_F(MetricsTest, MetricsInTheTextFormatThatPrometheusReads) {
    run_three_good_checks();
    expect_lines(
        parsed(),
        {
            "quickstop_discs_watched gauge quickstop_discs_watched{list=reserved} 2.0\n",
            "quickstop_discs_watched gauge quickstop_discs_watched{list=registered} 3.0\n",
            "quickstop_checks counter quickstop_checks_total{} 3.0\n",
            "quickstop_check_failures counter quickstop_check_failures_total{} 0.0\n",
            "quickstop_check_duration_seconds histogram "
            "quickstop_check_duration_seconds_bucket{le=+Inf} 3.0\n",
            "quickstop_check_duration_seconds histogram "
            "quickstop_check_duration_seconds_count{} 3.0\n",
            "quickstop_assert_budget_seconds gauge quickstop_assert_budget_seconds{} 2.5\n",
            "quickstop_check_limit_seconds gauge quickstop_check_limit_seconds{} 7.5\n",
            "quickstop_hardware_watchdog_armed gauge "
            "quickstop_hardware_watchdog_armed{} 0.0\n",
            "quickstop_failure_action_ran gauge quickstop_failure_action_ran{} 0.0\n",
            // Summed over the three checks.
            "quickstop_transient_answers_reissued counter "
            "quickstop_transient_answers_reissued_total{} 6.0\n",
            "quickstop_last_check_discs gauge quickstop_last_check_discs{} 5.0\n",
            "quickstop_last_good_check_timestamp_seconds gauge "
            "quickstop_last_good_check_timestamp_seconds{} 1",
        });
    // Replaced whole: no temporary file is left beside it.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(metrics_dir())) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(MetricsTest, AFailedCheckIsCountedAtTheNextWrite) {
    run_three_good_checks();
    // A failed check is counted, and the failure action shown, at the next write. It hands back
    // no counters: the sum stays, the discs of the last check are unknown.
    stub("vorl", "[ \"$1\" = -a ] && exit 1");
    ::testing::internal::CaptureStderr();
    check_once(*w_, s_.check_plain);
    check_once(*w_, s_.check_plain);
    ::testing::internal::GetCapturedStderr();
    expect_lines(parsed(),
                 {
                     "quickstop_check_failures counter quickstop_check_failures_total{} 1.0",
                     "quickstop_failure_action_ran gauge quickstop_failure_action_ran{} 1.0",
                     "quickstop_transient_answers_reissued_total{} 6.0",
                     "quickstop_last_check_discs{} nan",
                 });
}

TEST_F(WatchdogTest, MetricsThatCannotBeWrittenAreReportedOnceAndStopNothing) {
    store("quickstop_metrics_dir=" + dir_ + "/no-such-dir\n");
    s_.metrics_interval = milliseconds(0);
    w_.emplace(s_, system_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "cannot write the metrics file " + dir_ +
                             "/no-such-dir/quickstop.prom: No such file or directory";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(calls().find("vorl -a"), calls().size() - 24) << calls();
}

}  // namespace
}  // namespace quickstop
