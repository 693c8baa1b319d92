// Captures what the code under test writes to standard output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vorl {

/// Redirects standard output into a temporary file for its lifetime; text() returns what was
/// written so far.
class StdoutCapture {
  public:
    StdoutCapture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    ~StdoutCapture() {
        restore();
        fclose(file_);
    }

    /// Everything written since the capture began.
    std::string text() {
        fflush(stdout);
        std::string all;
        rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) {
            all.append(buffer, n);
        }
        return all;
    }

    /// The captured lines with the log or debug prefix removed ("LOG: " / "DEBUG: " instead).
    std::vector<std::string> lines();

  private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    FILE *file_ = nullptr;
    int saved_ = -1;
};

/// Replaces the time stamp and process id prefix of a log line by "LOG: " and that of a debug line
/// by "DEBUG: "; other lines are returned unchanged.
std::string normalise_log_line(const std::string &line);

inline std::vector<std::string> StdoutCapture::lines() {
    std::vector<std::string> result;
    const std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        result.push_back(normalise_log_line(all.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

}  // namespace vorl
