// How a run of vorl asks its process to end.
#pragma once

namespace vorl {

/// The exit status, and whether the process must end at once: without destructors or library
/// clean-up, because threads of the run may still be blocked in the kernel.
struct process_end_t {
    int status = 0;
    bool at_once = false;
};

}  // namespace vorl
