// What the watchdog reads in every cycle: the configuration store (the check's budget) and the
// number of discs in the reserved-drives and the registered-drives list. Both live on the file
// system that may stall, so they are read on a thread of their own and waited for within a bound
// (see quickstop_bounded.h).
#pragma once

#include <cstddef>

#include "kvncdb_settings.h"

namespace quickstop {

/// A list of discs larger than this is not counted further: far beyond any node.
inline constexpr size_t list_count_limit = 1 << 20;

/// Counts the non-blank lines of the list of discs at `path` into `*count`, reading at
/// most `list_count_limit` bytes. Returns 0 (a missing list counts 0 discs), EFBIG when the list
/// is larger (`*count` then holds the lines of the part read), or the error number of the open or
/// read that failed.
int count_listed_discs(const char *path, size_t *count);

/// One cycle's reading of the files.
struct cycle_files_t {
    kvncdb::store_snapshot_t store;
    /// As count_listed_discs returns it, for the reserved-drives list.
    int reserved_error = 0;
    size_t reserved_discs = 0;
    /// The same for the registered-drives list.
    int registered_error = 0;
    size_t registered_discs = 0;
};

/// Reads the store at `store` and counts the reserved-drives list at `list` and the
/// registered-drives list at `registered`.
cycle_files_t read_cycle_files(const char *store, const char *list, const char *registered);

}  // namespace quickstop
