// What the command line asked for: set while the arguments are read, read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vocabulary/pr_records.h"

namespace vorl {

/// Row of WERO, the default reservation type, in the reservation type table.
inline constexpr int32_t kWeroTypeRow = 2;

/// The settings of one run. The assertion sets its own time limits before any disc is touched.
struct settings_t {
    /// -p: Activate Persist Through Power Loss on PERSISTENT RESERVE OUT.
    bool APTPL = false;
    /// -q: progress messages become debug lines.
    bool quiet = false;
    /// -D: the start banner and the build command line of -V.
    bool debug = false;
    /// -k: the status report shows the holder's key only.
    bool pgr3_status_key_only = false;
    /// -v: each one adds detail to the dispatcher's lines.
    int32_t verbose = 0;
    /// -C: attempts of the TEST UNIT READY step.
    int32_t test_count = 1;
    /// -P: extra attempts of reserve and take.
    uint32_t pgr3_retry = 0;
    /// -t: row of the reservation type table; WERO unless -t names another type.
    int32_t PR_code_type_index = kWeroTypeRow;
    /// Printed in the dispatcher's result lines; no option sets it.
    uint32_t quickstop_ms = 0;
    /// Result of the CHECK command; no option sets it.
    int32_t check_return_code = 0;
    /// Set first thing by the reservation assertion: commands then reissue every outcome but a
    /// good one until `reissue_deadline`, and errors that do not bear on the answer (such as a
    /// multipath configuration that cannot be updated) are not fatal.
    bool assertion_run = false;
    /// SG_IO timeout of one command (the assertion reads its own from the store).
    uint32_t command_timeout_ms = 60000;
    /// Time within which a command answered with a transient outcome is reissued, outside
    /// assertion runs.
    uint32_t transient_budget_ms = 10000;
    /// End of the assertion's budget; commands of an assertion run are reissued until then.
    std::chrono::steady_clock::time_point reissue_deadline{};
    /// -K: key that a take pre-empts instead of the holder's; empty for a plain take.
    std::optional<pgr3_key_t> pgr3_take_key;
};

}  // namespace vorl
