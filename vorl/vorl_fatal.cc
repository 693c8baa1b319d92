// The exit code and the description of each condition that ends a run.
#include "vorl_fatal.h"

namespace {

// One row ties a condition to both its exit code and its text, so the two lookups below cannot
// disagree about which conditions are known.
struct failure_row_t {
    vorl_failure failure;
    exit_t exit_code;
    const char *description;
};

// A list entry has always ended the run with 1.
constexpr failure_row_t kFailures[] = {
    {vorl_failure::device_record_memory, e_nomem, "out of memory for a device record"},
    {vorl_failure::firmware_row_memory, e_nomem, "out of memory for a firmware row"},
    {vorl_failure::list_node_memory, e_reserved, "out of memory for a reserved-drives entry"},
    {vorl_failure::host_key_file, e_keywrite, "host key file failure"},
    {vorl_failure::multipath_conf, e_keywrite, "multipath configuration failure"},
    {vorl_failure::reserved_drives_lock, e_error, "reserved-drives lock not had"},
    {vorl_failure::reserved_drives_file, e_error, "reserved-drives file failure"},
};

// Linear search; the pointer leads into the constant table and stays valid for the whole run. Null
// means the condition has no row.
const failure_row_t *row_of(vorl_failure failure) {
    for (const failure_row_t &row : kFailures) {
        if (row.failure == failure) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// A condition without a row still ends the run with a failure, `e_error`.
exit_t vorl_exit_code(vorl_failure failure) {
    const failure_row_t *row = row_of(failure);
    return row != nullptr ? row->exit_code : e_error;
}

// Returns string literals, so the text outlives the exception object and nothing is allocated that
// could throw.
const char *vorl_fatal::what() const noexcept {
    const failure_row_t *row = row_of(failure_);
    return row != nullptr ? row->description : "fatal";
}
