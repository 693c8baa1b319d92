// The debug threshold and the captured output of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "vocabulary/log.h"

namespace vorl {

/// Sets the debug threshold to `level` (the threshold moves by amounts).
inline void set_debug_level(int32_t level) {
    set_log_debug_level(level - log_debug_level());
}

/// Raises the debug threshold for the lifetime of the object.
class DebugLevel {
  public:
    explicit DebugLevel(int32_t level) : amount_(level - log_debug_level()) {
        set_log_debug_level(amount_);
    }
    ~DebugLevel() { set_log_debug_level(-amount_); }
    DebugLevel(const DebugLevel &) = delete;
    DebugLevel &operator=(const DebugLevel &) = delete;

  private:
    int32_t amount_;
};

/// Runs `body` and returns the lines it wrote to standard output.
template <typename Body>
std::vector<std::string> captured_lines(Body body) {
    StdoutCapture output;
    body();
    return output.lines();
}

}  // namespace vorl
