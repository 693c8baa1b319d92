// Atomic replacement of a file: a private copy beside it is written, synced and renamed over it,
// then the directory is synced, so that after a crash the file is either all old or all new.
// See kvn3_common.h for the error convention.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace kvn3 {

/// Syncs the directory open at `dir_fd`, making renames and links in it durable. 0 or -errno.
int fsync_dir(int dir_fd);

/// Opens the directory holding `path` and syncs it. 0 or -errno of the open or the sync.
int fsync_parent_dir(std::string_view path);

/// Writes `data` to the copy open at `fd`, syncs it and closes it; the descriptor is closed in
/// every case. 0, or -errno of the first step that failed (a failed close counts).
int write_sync_close(unique_fd fd, std::string_view data);

/// Renames `copy` over `target` (both in the directory open at `dir_fd`); when that fails the
/// copy is removed. 0 or -errno of the rename.
int rename_copy_over(int dir_fd, const std::string &copy, const std::string &target);

/// Replaces the file at `path` with `data`. The copy is created from `copy_template`, a path
/// beside `path` whose last six characters are "XXXXXX" (made unique as by mkostemp), with the
/// permission bits `mode`; it is written, synced and renamed over `path`, then the directory is
/// synced. Returns 0, or -errno of the step that failed: the copy is then removed and the file
/// at `path` is untouched. A directory that cannot be synced after the rename does not undo the
/// replacement and is no failure: its -errno goes to `*dir_sync_error` (0 when synced).
int replace_file(const std::string &path, std::string_view data, std::string copy_template,
                 mode_t mode, int *dir_sync_error);

}  // namespace kvn3
