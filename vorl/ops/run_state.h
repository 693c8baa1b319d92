// What a run carries from disc to disc: the reserved- and registered-drives changes still to be
// merged, the success and fail files, and the answer of the support test.
#pragma once

#include "host/drive_list_changes.h"
#include "unique_fd.h"
#include "vocabulary/exit_codes.h"

namespace vorl {

struct run_state_t {
    /// This run's changes to the reserved-drives list; merged at the end.
    drive_list_changes_t reserved_changes{drive_list_kind_t::reserved};
    /// This run's changes to the registered-drives list; merged at the end.
    drive_list_changes_t registered_changes{drive_list_kind_t::registered};
    /// -W: the success file (its path as given) and its stream.
    const char *success_file = nullptr;
    unique_file success_fp;
    /// -X: the fail file; opened and closed, never written.
    const char *fail_file = nullptr;
    unique_file fail_fp;
    /// Exit code of PGR3_TEST: e_ok once a disc of the run passed it.
    exit_t pgr3_supported = e_notsup;
};

}  // namespace vorl
