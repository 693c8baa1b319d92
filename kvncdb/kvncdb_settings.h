// The settings the programs read from the store, each read by one rule, and the values that
// kvncdb write refuses because a reader would not take them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvncdb_store.h"
#include "store_numbers.h"

namespace kvncdb {

/// Directory into which quickstop writes its metrics (absolute path; absent: none written).
inline constexpr const char *metrics_dir_key = "quickstop_metrics_dir";

/// Why `value` must not be stored under `key` (a number out of its range or not a number, a
/// relative metrics directory), or empty when it may be. An empty value, which removes the key,
/// is always taken.
std::string refused_value(std::string_view key, std::string_view value);

/// The whole store as one run reads it: loaded once, every setting of the run taken from it.
struct store_snapshot_t {
    /// found: `text` holds the store; missing: there is no store; failed: see `error`.
    lookup_t state = lookup_t::missing;
    int error = 0;
    std::string text;

    /// The value of `key`; false when absent (or the store could not be read).
    bool value(std::string_view key, std::string *out) const;
    /// The number `setting` holds, or its fallback. `*invalid` (when given) is set to whether a
    /// value is present (not empty) but not valid.
    uint32_t number(const kvn3::store_number_t &setting, bool *invalid = nullptr) const;
};

/// Reads the store at `path` once.
store_snapshot_t read_snapshot(const char *path);

/// The two time limits of the assertion.
struct assert_limits_t {
    uint32_t budget_ms = kvn3::assert_budget_ms.fallback;
    uint32_t command_timeout_ms = kvn3::assert_command_timeout_ms.fallback;
};

/// Both limits from one read of the store at `path`; the defaults for what it does not hold
/// validly, and both defaults when it cannot be read.
assert_limits_t read_assert_limits(const char *path);

}  // namespace kvncdb
