// Prometheus text of the watchdog's metrics, and its atomic replacement.
#include "quickstop_metrics.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "fd_io.h"
#include "unique_fd.h"

namespace quickstop {
namespace {

/// A number as the format writes it: integers without a fraction, others with enough digits.
std::string number(double value) {
    // snprintf would give "nan" or "-nan" here, so the format's own spelling is returned instead.
    if (std::isnan(value)) {
        return "NaN";
    }
    char text[64];
    // 17 significant digits bring a double back exactly, and %g drops trailing zeros: 10 gives
    // "10", while 0.1 gives "0.10000000000000001". The le labels of the histogram are made here
    // too, so another precision would rename those series.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

/// HELP and TYPE lines of the metric `name`.
void head(std::string &out, const char *name, const char *type, const char *help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string &out, const std::string &name, double value) {
    out.append(name).append(" ").append(number(value)).append("\n");
}

}  // namespace

// Failed checks count into the durations and buckets as well; only last_good is kept for passed
// ones, so after a failure it still shows the earlier good check.
void metrics_t::record_check(double seconds, bool passed, double now) {
    ++checks;
    if (!passed) {
        ++failures;
    } else {
        last_good = now;
    }
    last_duration = seconds;
    duration_sum += seconds;
    // Only the first bucket that fits is raised, since metrics_text does the summing: 0.03 s
    // counts in the 0.05 bucket alone. A check of more than 30 s lands in no bucket and shows up
    // only under +Inf.
    for (size_t i = 0; i < duration_bucket_count; ++i) {
        if (seconds <= duration_buckets[i]) {
            ++buckets[i];
            break;
        }
    }
}

void metrics_t::record_counts(const std::optional<run_counts_t> &counts) {
    // The reissued commands add up over the checks, while the disc count is that of the last check
    // alone. Without counters the sum stays as it was and the disc count is cleared, so that it
    // reads NaN instead of an old number.
    if (counts) {
        reissued += counts->reissued;
        last_checked = counts->checked;
    } else {
        last_checked.reset();
    }
}

std::string metrics_text(const metrics_t &m) {
    std::string out;
    // One head serves both samples below, because the two lists are labels of the same metric.
    head(out, "quickstop_discs_watched", "gauge",
         "Discs the checks watch, by list: held (reserved) or only registered on (NaN: the list "
         "could not be counted).");
    sample(out, "quickstop_discs_watched{list=\"reserved\"}",
           m.reserved_discs ? static_cast<double>(*m.reserved_discs) : std::nan(""));
    sample(out, "quickstop_discs_watched{list=\"registered\"}",
           m.registered_discs ? static_cast<double>(*m.registered_discs) : std::nan(""));
    head(out, "quickstop_checks_total", "counter", "Checks run (vorl -a).");
    sample(out, "quickstop_checks_total", static_cast<double>(m.checks));
    head(out, "quickstop_check_failures_total", "counter",
         "Checks that failed, each setting off the failure action.");
    sample(out, "quickstop_check_failures_total", static_cast<double>(m.failures));
    head(out, "quickstop_last_check_duration_seconds", "gauge", "Duration of the last check.");
    sample(out, "quickstop_last_check_duration_seconds", m.last_duration);
    head(out, "quickstop_check_duration_seconds", "histogram", "Durations of the checks.");
    // Turns the separate buckets into the running sums that le stands for: 2 checks in the 0.005
    // bucket and 1 in the 0.01 bucket are written as 2, 3 and then 3 for each later bound that
    // adds none.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < duration_bucket_count; ++i) {
        cumulative += m.buckets[i];
        sample(
            out,
            "quickstop_check_duration_seconds_bucket{le=\"" + number(duration_buckets[i]) + "\"}",
            static_cast<double>(cumulative));
    }
    // Taken from checks and not from the running sum, which lacks the checks longer than the last
    // bound. It must equal the _count sample below.
    sample(out, "quickstop_check_duration_seconds_bucket{le=\"+Inf\"}",
           static_cast<double>(m.checks));
    sample(out, "quickstop_check_duration_seconds_sum", m.duration_sum);
    sample(out, "quickstop_check_duration_seconds_count", static_cast<double>(m.checks));
    head(out, "quickstop_transient_answers_reissued_total", "counter",
         "Commands the checks sent again after an answer that was not good (busy, unit "
         "attention, a transport error of the moment), as vorl -a reports them.");
    sample(out, "quickstop_transient_answers_reissued_total", static_cast<double>(m.reissued));
    head(out, "quickstop_last_check_discs", "gauge",
         "Discs the last check reported checking (NaN: it reported nothing).");
    sample(out, "quickstop_last_check_discs",
           m.last_checked ? static_cast<double>(*m.last_checked) : std::nan(""));
    head(out, "quickstop_last_good_check_timestamp_seconds", "gauge",
         "Time of the last good check, seconds since the epoch (0: none yet).");
    sample(out, "quickstop_last_good_check_timestamp_seconds", m.last_good);
    head(out, "quickstop_assert_budget_seconds", "gauge",
         "The budget of vorl -a (assert_budget_ms).");
    // Divided as a double, so that 2500 ms is written as 2.5 and not cut to 2.
    sample(out, "quickstop_assert_budget_seconds", m.budget_ms / 1000.0);
    head(out, "quickstop_check_limit_seconds", "gauge",
         "Time a check may take before it is killed: the budget plus the margin.");
    sample(out, "quickstop_check_limit_seconds", static_cast<double>(m.check_limit_ms) / 1000.0);
    head(out, "quickstop_hardware_watchdog_armed", "gauge",
         "1 when the hardware watchdog is armed and petted after good checks.");
    sample(out, "quickstop_hardware_watchdog_armed", m.hardware_armed ? 1 : 0);
    head(out, "quickstop_hardware_watchdog_timeout_seconds", "gauge",
         "Timeout of the hardware watchdog as its driver set it (0: not armed).");
    sample(out, "quickstop_hardware_watchdog_timeout_seconds", m.hardware_timeout);
    head(out, "quickstop_failure_action_ran", "gauge",
         "1 when a failure action ran and the node did not reset.");
    sample(out, "quickstop_failure_action_ran", m.failure_action_ran ? 1 : 0);
    return out;
}

int write_metrics_file(const std::string &dir, const std::string &text) {
    // Placed in the target directory because rename replaces a file atomically only within one
    // file system. mkostemp writes the final name over the six X in this string, which the later
    // rename and unlink use.
    std::string temp = dir + "/.quickstop.prom.XXXXXX";
    unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    // From here on error keeps the first failure: the later steps are skipped or leave it alone
    // once it is set.
    int error = -kvn3::write_all(fd.get(), text);
    // mkostemp creates the file with mode 0600; a collector running as another user could not read
    // it.
    if (error == 0 && ::fchmod(fd.get(), 0644) != 0) {
        error = errno;
    }
    // Closed before the rename, so that an error reported only at close keeps the new text from
    // replacing the old file. The close happens after an earlier error too, but does not overwrite
    // it.
    if (fd.reset() != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), (dir + "/quickstop.prom").c_str()) != 0) {
        error = errno;
    }
    // Removes the temporary file after a failed step, or each failed attempt would leave one
    // behind; the previous quickstop.prom stays in place.
    if (error != 0) {
        ::unlink(temp.c_str());
    }
    return error;
}

}  // namespace quickstop
