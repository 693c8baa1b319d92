// The changes one run makes to a locked drive list (the reserved-drives list or the
// registered-drives list): recorded as the run goes, merged into the file under its lock.
#pragma once

#include "host/drive_list.h"

namespace vorl {

/// Which of the two locked lists the changes are for.
enum class drive_list_kind_t { reserved, registered };

/// The one owner of a run's changes to one drive list. The dispatcher marks the discs as their
/// commands end; the run merges the changes into the file once (release merges the discs it
/// is about to release first, so that no check sees them listed while their keys go).
class drive_list_changes_t {
  public:
    explicit drive_list_changes_t(drive_list_kind_t kind) : kind_(kind) {}

    /// `drive` is to be listed. A drive whose newest change is this one already is not marked
    /// twice; the newest change of a drive (its path byte for byte) is the one the merge obeys.
    void mark_reserved(const char *drive);
    /// `drive` is to leave the list. A drive whose newest change is this one already is not
    /// marked twice.
    void mark_released(const char *drive);
    /// mark_reserved or mark_released, as `drive_op` says.
    void mark(const char *drive, drive_op_t drive_op);
    /// The newest change of `drive` goes back to listed: a release kept the disc. Nothing when
    /// the drive has no change.
    void mark_kept(const char *drive);
    /// Merges the changes into the list's file under its lock; nothing when none was marked.
    /// `quiet` hides the stale-lock lines. Throws `fatal_error` (reserved_drives_lock) when the
    /// lock cannot be had and (reserved_drives_file) when the file cannot be read or written in
    /// full; the lock file is gone and the old file untouched by then.
    void merge_locked(bool quiet);

    /// The changes, newest first.
    const drive_list_t &entries() const { return entries_; }
    /// Forgets every change, as at the start of a run.
    void clear();

  private:
    void record(const char *drive, drive_op_t drive_op);

    drive_list_kind_t kind_;
    drive_list_t entries_;
    bool modified_ = false;
};

}  // namespace vorl
