// The configuration store of kvncdb: one "key=value" line per setting in a small text file.
#pragma once

#include <string>
#include <string_view>

#include "kvn3_install_paths.h"

namespace kvncdb {

/// The store of the installation.
inline constexpr const char *default_store = KVN3_INSTALL_ETC_DIR "/kvncdb.conf";

/// Longest key and value accepted.
inline constexpr size_t max_key_length = 128;
inline constexpr size_t max_value_length = 4096;

/// True for a key of 1 to `max_key_length` letters, digits, "_", "." and "-".
bool valid_key(std::string_view key);

/// True for a value of at most `max_value_length` bytes without line breaks or NUL bytes.
bool valid_value(std::string_view value);

/// Outcome of a lookup.
enum class lookup_t { found, missing, failed };

/// Loads the whole store at `path` into `*text` (at most 16 MiB). Returns 0, ENOENT when there is
/// no store, or another error number (EISDIR for a directory, EINVAL for anything else that is
/// not a regular file).
int load_store(const char *path, std::string *text);

/// Looks `key` up in the store at `path`; sets `*value` only when found. A store that does not
/// exist holds no keys. On failure `*error` is the error number.
lookup_t read_value(const char *path, std::string_view key, std::string *value, int *error);

/// Sets `key` to `value` in the store at `path`, creating the store (and its directory) when
/// needed. The new store is written beside the old one ("<path>.new.XXXXXX"), synced and renamed
/// over it, under an exclusive lock on "<path>.lock"; the old store stays untouched on any
/// failure, and copies left by killed writers are removed. Returns 0 or an error number. When
/// the value was stored but the directory could not be synced after the rename (the change might
/// not survive a crash of the node), `*sync_error` is that error number, else 0.
int write_value(const char *path, std::string_view key, std::string_view value,
                int *sync_error = nullptr);

/// `text` with the line of `key` replaced by (or, when absent, appended as) "key=value"; other
/// lines are kept as they are and further lines of the same key are dropped.
std::string with_value(std::string_view text, std::string_view key, std::string_view value);

/// The value of the last line of `key` in `text`, if any.
bool find_value(std::string_view text, std::string_view key, std::string *value);

}  // namespace kvncdb
