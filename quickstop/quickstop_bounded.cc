// A detached thread per call: a thread stuck in the kernel cannot be cancelled, only left behind.
#include "quickstop_bounded.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quickstop {
namespace {

/// What the caller and the thread share; whichever ends last frees it.
struct bounded_result {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::optional<int> value;
};

}  // namespace

std::optional<int> call_bounded(std::function<int()> operation, std::chrono::milliseconds bound) {
    auto shared = std::make_shared<bounded_result>();
    try {
        const signals_blocked_t blocked;
        std::thread([shared, op = std::move(operation)] {
            std::optional<int> value;
            try {
                value = op();
            } catch (...) {
                // Out of memory on the way: no answer, as from a call that never came back. An
                // exception leaving the thread would end the process, in the failure action
                // before the trigger is written.
            }
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->value = value;
            shared->finished = true;
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return std::nullopt;
    }
    std::unique_lock<std::mutex> hold(shared->lock);
    shared->done.wait_for(hold, bound, [&] { return shared->finished; });
    return shared->value;
}

}  // namespace quickstop
