// The debug threshold and the captured output of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "vorl_log.h"

/// Sets the debug threshold to `level` (the threshold moves by amounts).
inline void set_debug_level(int32_t level) {
    vorl_set_debug_level(level - vorl_get_debug_level());
}

/// Raises the debug threshold for the lifetime of the object.
class DebugLevel {
  public:
    explicit DebugLevel(int32_t level) : amount_(level - vorl_get_debug_level()) {
        vorl_set_debug_level(amount_);
    }
    ~DebugLevel() { vorl_set_debug_level(-amount_); }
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
