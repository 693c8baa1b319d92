// quickstop --check: what the watchdog would see and do, without doing it.
#include "quickstop_dry_run.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fd_io.h"
#include "quickstop_reason.h"

namespace quickstop {
namespace {

/// The lines written so far, sent to standard output at the end (and on the way, so that a check
/// that takes its time shows what came before).
class report_t {
  public:
    // Goes straight to the descriptor as one piece, text and newline together, so nothing waits in
    // a buffer while the check runs. A write error is dropped and does not change the status
    // dry_run returns.
    void line(const std::string &text) {
        const std::string out = text + "\n";
        (void)kvn3::write_all(STDOUT_FILENO, out);
    }
    void item(const char *what, const std::string &text) { line(std::string(what) + ": " + text); }
};

std::string errno_text(int error) {
    return std::strerror(error);
}

/// The trigger as the start would prove it, from its status only; empty when it would pass.
std::string trigger_problem(const watchdog_settings_t &s) {
    struct statfs fs {};
    struct stat st {};
    // Both calls work on the path, so the trigger is not opened. The second runs only if the first
    // succeeded, so errno belongs to the call that failed.
    if (::statfs(s.trigger, &fs) != 0 || ::stat(s.trigger, &st) != 0) {
        return std::string("cannot look at ") + s.trigger + ": " + errno_text(errno);
    }
    // The expected type comes from the settings, not from a constant, which lets the tests use an
    // ordinary file as the trigger.
    if (static_cast<long>(fs.f_type) != s.trigger_fs_type) {
        return std::string(s.trigger) + " is not the kernel's reboot trigger (not on procfs)";
    }
    if (!S_ISREG(st.st_mode)) {
        return std::string(s.trigger) + " is not the kernel's reboot trigger (not a regular file)";
    }
    return {};
}

/// What the once-per-boot records say.
std::string boot_records(const watchdog_settings_t &s) {
    struct stat st {};
    // lstat looks at the name itself: a symbolic link counts as the flag even when its target is
    // missing, unlike the marker, which is looked at through links.
    if (::lstat(s.init_flag, &st) == 0) {
        return std::string("initialised in this boot (") + s.init_flag + ")";
    }
    return std::string("no flag ") + s.init_flag + "; the next start checks " + s.boot_mark +
           " and, unless it holds this boot's id, runs vorl -I, which empties the list";
}

/// A store query as the start makes it, and the program its answer chooses (into `*chosen`).
std::string query_text(const watchdog_settings_t &s, const char *command, const char *yes,
                       const char *no, std::string *chosen) {
    std::string failure;
    std::optional<std::string> answer = run_command(command, s.command_bound, &failure);
    std::string text = std::string("'") + command + "' ";
    if (answer) {
        std::string shown = *answer;
        // The answer is shown between quotes on one line, so its trailing newlines go: "1\n\n" is
        // shown as '1'. The choice of program uses the answer as it came.
        while (!shown.empty() && shown.back() == '\n') {
            shown.pop_back();
        }
        text += "answered '" + shown + "'";
    } else {
        text += failure;
    }
    *chosen = says_true(answer.value_or("")) ? yes : no;
    // A query that failed is judged as an empty answer, so a program is chosen in either case and
    // the text shows both the failure and the choice.
    return text + " -> " + *chosen;
}

/// The settings read from one reading of the store, into the watchdog as the start takes them.
void store_settings(watchdog_t &watchdog, report_t &out) {
    const watchdog_settings_t &s = watchdog.settings;
    const kvncdb::store_snapshot_t store = kvncdb::read_snapshot(s.store);
    if (store.state == kvncdb::lookup_t::failed) {
        out.item("configuration store", std::string("cannot read ") + s.store + ": " +
                                            errno_text(store.error) + "; defaults apply");
    }
    bool invalid = false;
    const uint32_t budget = store.number(kvn3::assert_budget_ms, &invalid);
    // Sets watchdog.check_limit, which the line below prints and run_check later obeys: a budget
    // of 2500 ms with a margin of 5000 ms allows a check 7500 ms.
    apply_budget(watchdog, budget);
    out.item("assert_budget_ms", std::to_string(budget) + " ms" +
                                     (invalid ? " (the value in the store is not valid)" : "") +
                                     "; a check may take " +
                                     std::to_string(watchdog.check_limit.count()) + " ms");
    const uint32_t seconds = store.number(kvn3::hw_watchdog_timeout_s, &invalid);
    std::string hardware = seconds == 0 ? "off" : std::to_string(seconds) + " s";
    if (invalid) {
        // A valid value other than 0 that is below the smallest gap is shown with the one used
        // instead: 5 with a gap of 10 reads "5 s, raised to 10 s". 0 stays "off" and is not
        // raised.
        hardware += " (the value in the store is not valid)";
    } else if (seconds > 0 && static_cast<int>(seconds) < hardware_gap_seconds(watchdog)) {
        hardware += ", raised to " + std::to_string(hardware_gap_seconds(watchdog)) + " s";
    }
    out.item("hardware watchdog", hardware + " (not opened by the dry run)");
    std::string dir;
    // A key that is missing and one with an empty value both mean that no metrics are written.
    out.item("metrics", store.value(kvncdb::metrics_dir_key, &dir) && !dir.empty()
                            ? dir + "/quickstop.prom"
                            : std::string("off"));
}

/// The marker as the failure action would see it; true when it is there.
bool marker_present(const watchdog_settings_t &s, report_t &out) {
    struct stat st {};
    // stat follows links, so a dangling link is absent, and so is a marker that cannot be looked
    // at for another reason. The failure action takes both the same way.
    const bool present = ::stat(s.marker, &st) == 0;
    out.item("marker", std::string(s.marker) +
                           (present ? " exists: a failed check would end quickstop with status 1 "
                                      "and leave the node up"
                                    : " absent"));
    return present;
}

/// The count of the list of discs at `path`.
void list_item(report_t &out, const char *name, const char *path) {
    size_t discs = 0;
    const int error = count_listed_discs(path, &discs);
    // The count is printed even with an error, because counting may have stopped part way, as it
    // does with EFBIG at the size limit.
    out.item(name, std::string(path) + ": " + std::to_string(discs) + " discs" +
                       (error != 0 ? " (" + errno_text(error) + ")" : ""));
}

}  // namespace

// Goes through the findings in order and keeps three of them for the end: the trigger's problem, a
// recorded failure action and the result of the check. None of them cuts the report short, so the
// operator sees the whole cycle even when the first finding already settles the verdict.
int dry_run(watchdog_t &watchdog) {
    const watchdog_settings_t &s = watchdog.settings;
    report_t out;
    out.line(
        "quickstop --check: one cycle as the watchdog runs it; nothing is reset, "
        "initialised or removed");
    const std::string trigger = trigger_problem(s);
    out.item("reboot trigger", trigger.empty() ? std::string(s.trigger) + ": the kernel's"
                                               : trigger + "; the watchdog would not start");
    std::string reason;
    const bool failed = failure_action_recorded(s, &reason);
    if (failed) {
        out.item("failure action", "one ran in this boot and the node did not reset (" + reason +
                                       "); the watchdog repeats it");
    }
    out.item("once per boot", boot_records(s));
    std::string program;
    out.item("key initialisation",
             query_text(s, s.init_query, s.init_multipath, s.init_plain, &program));
    // Overwrites the program chosen for key initialisation, which was only shown. This query has
    // to come second, because whatever is in `program` afterwards is what gets run.
    out.item("check program",
             query_text(s, s.check_query, s.check_multipath, s.check_plain, &program));
    // Has to come before run_check, which would otherwise work with a limit that does not follow
    // the store.
    store_settings(watchdog, out);
    const bool marker = marker_present(s, out);
    list_item(out, "reserved-drives list", s.reserved_drives);
    list_item(out, "registered-drives list", s.registered_drives);
    out.item("pstore", recorded_reset_text(last_recorded_reset({s.pstore, s.pstore_archive})));
    out.line("running: " + program + " " + s.check_argument);
    // run_check only runs the program and reports; check_once would go on to the failure action
    // when the check fails.
    check_run_t run = run_check(watchdog, program);
    // No later cycle follows that could see to a check left over from a kill, so it is dealt with
    // here.
    if (run.killed) {
        run.killed->kill(std::chrono::milliseconds(1000));
    }
    // Prints the output line by line: "a\nb" gives "a", then "b" from the rest without a newline.
    // A newline at the very end adds no empty line, but an empty line in the middle is kept.
    for (std::string_view rest = run.output; !rest.empty();) {
        const size_t nl = rest.find('\n');
        out.line("  | " + std::string(rest.substr(0, nl)));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (run.passed) {
        out.item("check", "passed in " + std::to_string(run.took.count()) + " ms");
    } else {
        out.item("check", "FAILED: " + run.reason);
    }
    // Comes before the other verdicts: a watchdog that does not start checks nothing, so the
    // status is 2 whether or not the check passed.
    if (!trigger.empty()) {
        out.line("verdict: the watchdog would refuse to start (" + trigger + ")");
        return dry_run_cannot_start;
    }
    // A recorded failure action outweighs a check that passed, since the action removes the list
    // and a check of an emptied list proves nothing.
    if (failed || !run.passed) {
        const std::string why = failed ? "a failure action of this boot is repeated" : run.reason;
        // The marker changes only the wording; the status is 1 with it or without it.
        out.line(marker ? "verdict: the watchdog would have ended with status 1 and left the node "
                          "up (marker set): " +
                              why
                        : "verdict: the watchdog would have reset this node: " + why);
        return dry_run_would_fence;
    }
    out.line("verdict: all well; the watchdog would go on watching");
    return dry_run_passed;
}

}  // namespace quickstop
