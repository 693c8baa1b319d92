// The locked drive lists (the reserved-drives list, and the registered-drives list in the same
// format): loading, the merge of a run's changes under the lock, removal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "host/drive_list.h"

namespace vorl {

/// First entry from `list` whose drive is `name`, byte for byte (paths are case-sensitive), or
/// null.
drive_list_entry_t *find_entry(drive_list_t &list, const char *name);
const drive_list_entry_t *find_entry(const drive_list_t &list, const char *name);
/// Hash and equality of drive names as find_entry compares them (byte for byte), for a set that
/// finds a drive without a scan of the list.
struct drive_name_hash {
    size_t operator()(std::string_view name) const;
};
struct drive_name_equal {
    bool operator()(std::string_view a, std::string_view b) const;
};
/// Loads the reserved-drives file, each line put at the front of `reserved_drives_on_disk`;
/// returns the number of lines loaded (0 when the file is missing or unreadable).
int load_reserved_drives_from_disk(drive_list_t &reserved_drives_on_disk);
/// Loads the reserved-drives file for the assertion, each line put at the front of
/// `reserved_drives`; returns the number of lines loaded, 0 only when the file does not exist.
/// A file that exists but cannot be read in full (or is not a regular file) throws `fatal_error`
/// (reserved_drives_file) after its message, with `reserved_drives` untouched: no list is
/// checked in part.
int load_reserved_drives_for_check(drive_list_t &reserved_drives);
/// Removes the reserved-drives file under its lock (`-I`). Throws `fatal_error`
/// (reserved_drives_lock) when the lock cannot be had and (reserved_drives_file) when the file
/// exists and cannot be removed.
void clear_reserved_drives(bool quiet);
/// The two files of one locked list of discs: the list, and its lock, which is the next
/// version of the list while it is written. The reserved-drives list is one; the
/// registered-drives list (vorl_registered_drives.h) keeps the same format and protocol.
struct drive_list_files_t {
    const char *path;
    const char *lock_path;
};
/// The reserved-drives file and its lock.
drive_list_files_t reserved_drives_files();
/// Loads the list `files` names as load_reserved_drives_from_disk loads the reserved one.
int load_drive_list_from_disk(const drive_list_files_t &files, drive_list_t &on_disk);
/// Loads the list `files` names for the assertion, as load_reserved_drives_for_check loads
/// the reserved one (a list that exists but cannot be read in full throws).
int load_drive_list_for_check(const drive_list_files_t &files, drive_list_t &drives);
/// Merges `changes` into the list `files` names under its lock, whether or not anything was
/// recorded (drive_list_changes_t::merge_locked merges a run's changes through it).
void merge_drive_list_changes(const drive_list_files_t &files, drive_list_t &changes, bool quiet);
/// Removes the list `files` names while holding its lock. Throws `fatal_error`
/// (reserved_drives_lock) when the lock cannot be had, (reserved_drives_file) when the list
/// exists and cannot be removed.
void clear_drive_list(const drive_list_files_t &files, bool quiet);
/// Records `drive` with `drive_op` at the front of an in-memory list of changes, unless the
/// newest entry of the same drive (the same bytes) has that state already.
void record_drive_list_change(drive_list_t &changes, const char *drive, drive_op_t drive_op);

/// The text of the merged file: the surviving lines of the on-disc list (reverse file order),
/// then the in-memory list's new discs. Marks both lists as the merge does; `lock_path` only
/// names the lock file in debug lines. Time grows linearly with the lists.
std::string merge_reserved_drives_lists(drive_list_t &in_memory, drive_list_t &on_disc,
                                        const char *lock_path);

/// How the reserved-drives file is opened and read; tests replace these to make the reads fail.
struct reserved_drives_io_t {
    int (*open)(const char *path, int flags);
    ssize_t (*read)(int fd, void *buf, size_t count);
};
extern reserved_drives_io_t reserved_drives_io;

}  // namespace vorl
