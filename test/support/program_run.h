// A whole run of the program in-process, with every fixed file of the run in a private directory.
#pragma once

#include <string>
#include <vector>

#include "test_files.h"
#include "vocabulary/paths.h"
#include "vocabulary/process_end.h"

namespace vorl {

/// A whole run of the program, `vorl ARGS...`, through run_program: how it asked to end.
process_end_t run_vorl(std::vector<std::string> args);

/// Points every fixed file of a run but the sysfs root (file_paths) into a fresh, empty private
/// directory for its lifetime; the old paths come back on destruction.
class private_run_files {
  public:
    explicit private_run_files(const std::string &prefix);
    private_run_files(const private_run_files &) = delete;
    private_run_files &operator=(const private_run_files &) = delete;
    ~private_run_files();

    /// The private directory, for further files of a test.
    const std::string &path() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::vector<std::string> names_;  // file_paths points into these strings
    file_paths_t saved_;
};

}  // namespace vorl
