// The memo of one run's controllers.
#include "transport/controller_memo.h"

#include <algorithm>

#include "posix_mutex_guard.h"

namespace vorl {

namespace {

/// The entry of `controller` in `host_ids`, or its end.
template <typename HostIds>
auto entry_of(HostIds &host_ids, std::string_view controller) {
    // A linear search over keys compared by content. It is a template so that host_id can search
    // the const vector and keep_host_id can get an iterator it may write through. Both hold the
    // mutex while they use the result.
    return std::find_if(host_ids.begin(), host_ids.end(),
                        [controller](const auto &entry) { return entry.first == controller; });
}

}  // namespace

controller_memo_t::~controller_memo_t() {
    pthread_mutex_destroy(&mutex_);
}

std::optional<controller_memo_t::host_id_t> controller_memo_t::host_id(
    std::string_view controller) const {
    const kvn3::posix_mutex_guard lock(mutex_);
    const auto found = entry_of(host_ids_, controller);
    if (found == host_ids_.end()) {
        return std::nullopt;
    }
    // The value is copied into the returned optional before the guard unlocks, so a later
    // emplace_back that reallocates the vector cannot disturb the caller's copy.
    return found->second;
}

void controller_memo_t::keep_host_id(std::string_view controller, const host_id_t &id) {
    const kvn3::posix_mutex_guard lock(mutex_);
    const auto found = entry_of(host_ids_, controller);
    if (found != host_ids_.end()) {
        // Overwriting keeps one entry per controller, so the search's first match is also the
        // latest answer.
        found->second = id;
        return;
    }
    host_ids_.emplace_back(std::string(controller), id);
}

}  // namespace vorl
