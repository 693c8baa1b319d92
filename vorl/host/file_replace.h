// Helpers for the files vorl replaces through a private copy beside them (the host key file and
// the multipath configuration): finding the file a link chain ends at, and removing the copies
// that killed runs left behind.
#pragma once

#include <ctime>
#include <string>

namespace vorl {

/// The directory part of `path`: "." when it has none, "/" for a file in the root (as
/// kvn3::parent_dir).
std::string parent_dir(const std::string &path);

/// The last component of `path` (as kvn3::base_name).
std::string base_name(const std::string &path);

/// The file that `path` stands for once every symbolic link in its last component is followed
/// (a relative link target counts from the link's directory). `path` itself when it is no link
/// or does not exist; the end of the chain when the last link dangles. Empty with errno set when
/// a link cannot be read or the chain is longer than 40 links (ELOOP).
std::string resolve_link_chain(const std::string &path);

/// Removes, from the directory open at `dir_fd`, each regular file named `prefix` followed by the
/// decimal id of a process that no longer exists and last modified more than `min_age_s` seconds
/// ago: the copies of killed runs. Links and every other entry are left alone; nothing is
/// followed. Returns the number of files removed.
int remove_dead_leftovers(int dir_fd, const std::string &prefix, time_t min_age_s = 5);

}  // namespace vorl
