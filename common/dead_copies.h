// Copies that killed writers left beside the files they replace. A writer names its private copy
// <file><infix><pid>, so a writer killed between creating and renaming it leaves it behind; the
// next writer of the same file removes those that certainly belong to nobody.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace kvn3 {

/// The pid that `name` carries after `prefix`, or -1 when the rest is not a plain decimal
/// number without a leading zero.
pid_t pid_after_prefix(const char *name, const std::string &prefix);

/// Removes, from the directory open at `dir_fd`, each regular file named `prefix` followed by the
/// decimal id of a process that no longer exists and last modified more than `min_age_s` seconds
/// ago (a process of another pid namespace sharing the directory may still be writing a younger
/// one). Links and every other entry are left alone; nothing is followed. Returns the number of
/// files removed.
int remove_dead_copies(int dir_fd, const std::string &prefix, time_t min_age_s = 5);

}  // namespace kvn3
