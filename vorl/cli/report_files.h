// The success and fail files of -W and -X: created without following a link, replaced by a
// later option of the same letter, closed at the end of the run.
#pragma once

#include "unique_fd.h"

namespace vorl {

/// Creates or empties a success or fail file without following a link at `path`; null with
/// errno set on failure.
unique_file open_report_stream(const char *path);

/// Closes a success or fail file, reporting a write or close that failed.
void close_report_file(unique_file &stream, const char *path, const char *kind_lower);

/// Closes the file in `stream` and opens `value` through `open` in its place, reporting a
/// failure to open.
void replace_report_file(unique_file (*open)(const char *path), unique_file &stream,
                         const char *&path, const char *value, const char *kind_title,
                         const char *kind_lower);

}  // namespace vorl
