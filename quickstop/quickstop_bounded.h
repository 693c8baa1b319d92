// Calls that may block in the kernel (a stalled file system), made with a bound on the wait.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quickstop {

/// Blocks every signal in the calling thread while it lives, so that a thread started meanwhile
/// begins with all of them blocked: a helper stuck on a file system must never take the stop
/// meant for the main thread, which holds it back during the failure action.
class signals_blocked_t {
  public:
    signals_blocked_t() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~signals_blocked_t() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    signals_blocked_t(const signals_blocked_t &) = delete;
    signals_blocked_t &operator=(const signals_blocked_t &) = delete;

  private:
    sigset_t before_{};
};

/// Runs `operation` on a thread of its own and waits at most `bound` for its result. Returns
/// nullopt when no result came in time, the operation threw or no thread could be started; a late
/// operation finishes on its own and its result is dropped, so `operation` must own what it uses.
std::optional<int> call_bounded(std::function<int()> operation, std::chrono::milliseconds bound);

/// Bounded calls made over and over (once a cycle), at most one at a time: while an earlier call
/// is still blocked no other thread is started and the answer is nullopt at once, so that a file
/// system that stays stalled holds one thread, not one a cycle.
class one_at_a_time {
  public:
    /// As call_bounded, for an operation with a result of type T; nullopt also while an earlier
    /// call still runs, and when the operation throws.
    template <typename T>
    std::optional<T> call(std::function<T()> operation, std::chrono::milliseconds bound) {
        bool idle = false;
        if (!busy_->compare_exchange_strong(idle, true)) {
            return std::nullopt;
        }
        auto shared = std::make_shared<result_t<T>>();
        try {
            const signals_blocked_t blocked;
            std::thread([shared, busy = busy_, op = std::move(operation)] {
                std::optional<T> value;
                try {
                    value = op();
                } catch (...) {
                    // Out of memory on the way: no answer, as from a call that never came back.
                }
                // Free for the next call before the answer is seen, so that a caller that goes
                // on at once is not turned away.
                busy->store(false);
                std::lock_guard<std::mutex> hold(shared->lock);
                shared->value = std::move(value);
                shared->finished = true;
                shared->done.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            busy_->store(false);
            return std::nullopt;
        }
        std::unique_lock<std::mutex> hold(shared->lock);
        shared->done.wait_for(hold, bound, [&] { return shared->finished; });
        return shared->finished ? std::move(shared->value) : std::nullopt;
    }

    /// True while a call that did not answer in time still runs.
    bool busy() const { return busy_->load(); }

  private:
    template <typename T>
    struct result_t {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<T> value;
    };
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quickstop
