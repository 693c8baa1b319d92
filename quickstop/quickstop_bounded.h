// Calls that may block in the kernel (a stalled file system), made with a bound on the wait.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace quickstop {

/// Runs `operation` on a thread of its own and waits at most `bound` for its result. Returns
/// nullopt when no result came in time or no thread could be started; a late operation finishes
/// on its own and its result is dropped, so `operation` must own what it uses.
std::optional<int> call_bounded(std::function<int()> operation, std::chrono::milliseconds bound);

}  // namespace quickstop
