// The memo of one run's controllers.
#include "transport/controller_memo.h"

#include <algorithm>

#include "posix_mutex_guard.h"

namespace vorl {

controller_memo_t::~controller_memo_t() {
    pthread_mutex_destroy(&mutex_);
}

std::optional<controller_memo_t::host_id_t> controller_memo_t::host_id(
    std::string_view controller) const {
    const kvn3::posix_mutex_guard lock(mutex_);
    const auto found =
        std::find_if(host_ids_.begin(), host_ids_.end(),
                     [controller](const auto &entry) { return entry.first == controller; });
    if (found == host_ids_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void controller_memo_t::keep_host_id(std::string_view controller, const host_id_t &id) {
    const kvn3::posix_mutex_guard lock(mutex_);
    const auto found =
        std::find_if(host_ids_.begin(), host_ids_.end(),
                     [controller](const auto &entry) { return entry.first == controller; });
    if (found != host_ids_.end()) {
        found->second = id;
        return;
    }
    host_ids_.emplace_back(std::string(controller), id);
}

}  // namespace vorl
