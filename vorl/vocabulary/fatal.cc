// The exit code and the description of each condition that ends a run.
#include "vocabulary/fatal.h"

#include "vocabulary/table_row.h"

namespace vorl {

namespace {

struct failure_row_t {
    fatal_cause failure;
    exit_t exit_code;
    const char *description;
};

// A list entry has always ended the run with 1.
constexpr failure_row_t kFailures[] = {
    {fatal_cause::device_record_memory, e_nomem, "out of memory for a device record"},
    {fatal_cause::firmware_row_memory, e_nomem, "out of memory for a firmware row"},
    {fatal_cause::list_node_memory, e_reserved, "out of memory for a reserved-drives entry"},
    {fatal_cause::host_key_file, e_keywrite, "host key file failure"},
    {fatal_cause::multipath_conf, e_keywrite, "multipath configuration failure"},
    {fatal_cause::reserved_drives_lock, e_error, "reserved-drives lock not had"},
    {fatal_cause::reserved_drives_file, e_error, "reserved-drives file failure"},
};

const failure_row_t *row_of(fatal_cause failure) {
    return find_row(kFailures, &failure_row_t::failure, failure);
}

}  // namespace

exit_t exit_code_for(fatal_cause failure) {
    const failure_row_t *row = row_of(failure);
    return row != nullptr ? row->exit_code : e_error;
}

const char *fatal_error::what() const noexcept {
    const failure_row_t *row = row_of(failure_);
    return row != nullptr ? row->description : "fatal";
}

}  // namespace vorl
