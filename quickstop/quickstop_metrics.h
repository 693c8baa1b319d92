// The watchdog's metrics in the Prometheus text format, for the node exporter's textfile
// collector: written into the directory the store names (quickstop_metrics_dir) as
// quickstop.prom, replaced whole by a rename, at most once every few seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quickstop_run_counts.h"

namespace quickstop {

/// Upper bounds of the histogram of check durations, in seconds.
inline constexpr double duration_buckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10,  30};
inline constexpr size_t duration_bucket_count = std::size(duration_buckets);

/// What the metrics show.
struct metrics_t {
    /// Discs in the reserved-drives and the registered-drives list; nullopt when that list could
    /// not be counted.
    std::optional<size_t> reserved_discs{0};
    std::optional<size_t> registered_discs{0};
    uint64_t checks = 0;
    uint64_t failures = 0;
    double last_duration = 0;
    /// Checks per bucket (not cumulative; the text is).
    uint64_t buckets[duration_bucket_count] = {};
    double duration_sum = 0;
    /// Time of the last good check, seconds since the epoch; 0: none yet.
    double last_good = 0;
    uint32_t budget_ms = 0;
    long long check_limit_ms = 0;
    bool hardware_armed = false;
    int hardware_timeout = 0;
    bool failure_action_ran = false;
    /// Commands the checks reissued after an answer that was not good, summed over the checks
    /// that reported their counters.
    uint64_t reissued = 0;
    /// Discs the last check reported checking; nullopt when it reported nothing.
    std::optional<uint64_t> last_checked{};

    /// Adds the counters one check reported (nullopt: it reported none).
    void record_counts(const std::optional<run_counts_t> &counts);
    /// Counts one check of `seconds` that passed or failed, ended at `now` (epoch seconds).
    void record_check(double seconds, bool passed, double now);
};

/// The metrics as Prometheus text (format 0.0.4): HELP and TYPE lines, `_total` counters,
/// `_seconds` units.
std::string metrics_text(const metrics_t &metrics);

/// Writes `text` to `dir`/quickstop.prom through a hidden temporary file beside it and a rename,
/// so that a reader sees the old file or the new one. 0 or an error number.
int write_metrics_file(const std::string &dir, const std::string &text);

}  // namespace quickstop
