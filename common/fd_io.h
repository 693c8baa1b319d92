// Whole reads and writes on a descriptor (see kvn3_common.h for the error convention).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvn3 {

/// Writes all of `data` to `fd`, going on after short writes and EINTR. Returns 0, or -errno of
/// the write that failed (-EIO when a write took nothing); what was written before stays written.
int write_all(int fd, std::string_view data);

/// Reads from `fd` until end of file, appending to `*text`. Returns 0, -errno of the read that
/// failed, or -EFBIG when `*text` would grow beyond `limit` bytes (the reads before it stay
/// appended).
int read_all(int fd, std::string *text, size_t limit);

}  // namespace kvn3
