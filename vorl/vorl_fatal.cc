// The exit code of each condition that ends a run.
#include "vorl_fatal.h"

exit_t vorl_exit_code(vorl_failure failure) {
    switch (failure) {
        case vorl_failure::device_record_memory:
        case vorl_failure::firmware_row_memory:
            return e_nomem;
        case vorl_failure::list_node_memory:
            // A list entry has always ended the run with 1.
            return e_reserved;
        case vorl_failure::host_key_file:
        case vorl_failure::multipath_conf:
            return e_keywrite;
        case vorl_failure::reserved_drives_lock:
        case vorl_failure::reserved_drives_file:
            return e_error;
    }
    return e_error;
}

const char *vorl_fatal::what() const noexcept {
    switch (failure_) {
        case vorl_failure::device_record_memory:
            return "out of memory for a device record";
        case vorl_failure::firmware_row_memory:
            return "out of memory for a firmware row";
        case vorl_failure::list_node_memory:
            return "out of memory for a reserved-drives entry";
        case vorl_failure::host_key_file:
            return "host key file failure";
        case vorl_failure::multipath_conf:
            return "multipath configuration failure";
        case vorl_failure::reserved_drives_lock:
            return "reserved-drives lock not had";
        case vorl_failure::reserved_drives_file:
            return "reserved-drives file failure";
    }
    return "fatal";
}
