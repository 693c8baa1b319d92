// Whole-file reads and writes for tests.
#pragma once

#include <string>
#include <vector>

namespace vorl {

/// The bytes of `path` (empty when it cannot be read).
std::string read_file(const std::string &path);
/// Replaces the content of `path` with `text`.
void write_file(const std::string &path, const std::string &text);
/// The lines of `path` without their line feeds (none when it cannot be read).
std::vector<std::string> read_lines(const std::string &path);
/// Replaces the content of `path` with `lines`, each ended by a line feed.
void write_lines(const std::string &path, const std::vector<std::string> &lines);
/// The file the open descriptor `fd` refers to (its link in /proc/self/fd), empty when that
/// cannot be read.
std::string fd_path(int fd);

/// A fresh directory /tmp/<prefix>XXXXXX, removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix);
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace vorl
