// The lock of the reserved-drives file.
//
// Holding the lock is having created the lock file exclusively; the holder writes the new list
// into it and renames it over the file. Two steps are serialised by an flock on the directory:
// breaking a stale lock (re-checked there, so that one process breaks it and a fresh lock is
// never taken for it), and the holder's rename or removal, done only while the lock path still
// names the file it created. A holder that finds its lock broken has lost it and must merge
// again; it never renames or removes a lock it does not hold.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "unique_fd.h"

namespace vorl {

/// Outcome of the stale-lock check.
enum class stale_lock_t {
    none,          ///< no lock, or one young enough to be honoured
    broken,        ///< this process removed the stale lock (or found it gone)
    break_failed,  ///< the stale lock could not be removed
    taken_over,    ///< the stale lock was replaced by another process meanwhile; left alone
};

/// What the stale-lock check found.
struct stale_check_t {
    stale_lock_t outcome = stale_lock_t::none;
    long age = 0;   ///< the lock's age in seconds, when there is a lock
    int error = 0;  ///< errno of break_failed
};

/// Outcome of publishing the locked list.
enum class lock_commit_t { renamed, lost, rename_failed };

class reserved_drives_lock {
  public:
    reserved_drives_lock(const char *path, const char *lock_path);
    reserved_drives_lock(const reserved_drives_lock &) = delete;
    reserved_drives_lock &operator=(const reserved_drives_lock &) = delete;
    /// Removes the lock file if this process still holds it.
    ~reserved_drives_lock();

    /// Removes a lock file whose age is more than `stale_seconds` (either way: a clock stepped
    /// back makes a lock look young for ever otherwise).
    stale_check_t break_if_stale(long stale_seconds);
    /// One attempt to create the lock file: 0 when held now, else the negative errno (-EEXIST
    /// while another process holds it).
    int try_acquire();
    /// The lock file's descriptor while held.
    int fd() const { return fd_.get(); }
    /// Renames the lock file over the reserved-drives file if the lock is still this process's
    /// (errno set on rename_failed); after `lost` the lock is no longer held.
    lock_commit_t commit();
    /// Gives the lock up: removes the lock file if this process still holds it.
    void abandon();

  private:
    /// Holds the directory's flock; false when it could not be had in time.
    bool serialise(unique_fd &dir_lock) const;
    /// True when the lock path names the file this process created.
    bool still_ours() const;

    const char *path_;
    const char *lock_path_;
    unique_fd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

/// Test seam: called with a point name ("stale", "locked", "written") at those steps of a merge;
/// the tests stall or age the lock there. Null in the program.
extern void (*reserved_drives_stall_hook)(const char *point);

}  // namespace vorl
