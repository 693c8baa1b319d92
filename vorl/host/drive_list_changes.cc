// The changes one run makes to a locked drive list, and their merge.
#include "host/drive_list_changes.h"

#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "vocabulary/log.h"

namespace vorl {

// Gathers the marks of a run in memory and writes them to the list file in one merge. Both kinds
// of mark go through record, which sets modified_, and merge_locked does nothing while that flag
// is unset. A merge leaves the flag set, so another call merges again until clear is called.
void drive_list_changes_t::mark_reserved(const char *drive) {
    if (kind_ == drive_list_kind_t::reserved) {
        VORL_DEBUG(1, "Adding drive [%s] to internal reserved drives list\n", drive);
    } else {
        VORL_DEBUG(1, "Adding drive [%s] to internal registered drives list\n", drive);
    }
    record(drive, op_reserved);
}

void drive_list_changes_t::mark_released(const char *drive) {
    // Only the log line depends on the kind of list; the release is recorded for both.
    if (kind_ == drive_list_kind_t::reserved) {
        VORL_DEBUG(1, "Removing drive [%s] from internal reserved drives list\n", drive);
    }
    record(drive, op_released);
}

void drive_list_changes_t::mark(const char *drive, drive_op_t drive_op) {
    if (drive_op == op_reserved) {
        mark_reserved(drive);
    } else {
        mark_released(drive);
    }
}

void drive_list_changes_t::record(const char *drive, drive_op_t drive_op) {
    // Set even when the drive already has this mark, so a repeated mark still leads to a merge.
    modified_ = true;
    record_drive_list_change(entries_, drive, drive_op);
}

void drive_list_changes_t::mark_kept(const char *drive) {
    drive_list_entry_t *entry = find_entry(entries_, drive);
    if (entry == nullptr) {
        VORL_DEBUG(1, "Unable to locate drive [%s], no changes made.\n", drive);
        // Returns before modified_ is set, so a drive without a change cannot cause a merge by
        // itself.
        return;
    }
    VORL_DEBUG(1, "Located drive [%s], updating status to reserved.\n", drive);
    // Changed in place, with no second entry: a drive marked op_released becomes op_reserved where
    // it stands.
    entry->drive_op = op_reserved;
    modified_ = true;
}

void drive_list_changes_t::merge_locked(bool quiet) {
    if (kind_ == drive_list_kind_t::registered) {
        if (!modified_) {
            return;
        }
        VORL_DEBUG(1, "Merging registered drives list changes with on disk list.\n");
        // The kind decides which files the merge works on; the entries are passed in the same way
        // for both.
        const registered_drives_files names;
        merge_drive_list_changes(names.files(), entries_, quiet);
        return;
    }
    if (!modified_) {
        VORL_DEBUG(1, "I don't think the reserved drives list needs to be updated\n");
        return;
    }
    VORL_DEBUG(1, "===> Reserved drives list needs to be updated <===\n");
    VORL_DEBUG(1, "Processing reserved drives list and merging with on disk list.\n");
    merge_drive_list_changes(reserved_drives_files(), entries_, quiet);
}

void drive_list_changes_t::clear() {
    entries_.clear();
    // Reset together with the entries; if it stayed set, the next merge would run with nothing to
    // add.
    modified_ = false;
}

}  // namespace vorl
