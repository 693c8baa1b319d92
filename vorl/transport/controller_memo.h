// What one run learns of the controllers behind its discs and uses again within the run: the
// host identifier each NVMe controller answered Get Features with, so that a run over many
// namespaces of one controller asks it once. Never kept from one run to the next: between two
// runs a controller may have been connected anew with another identity, and a run answers from
// what the devices say now.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorl {

/// The memo of one run, shared by the threads that check its discs.
class controller_memo_t {
  public:
    using host_id_t = std::array<uint8_t, 16>;

    controller_memo_t() = default;
    controller_memo_t(const controller_memo_t &) = delete;
    controller_memo_t &operator=(const controller_memo_t &) = delete;
    ~controller_memo_t();

    /// The host identifier `controller` answered earlier in the run, if it did.
    std::optional<host_id_t> host_id(std::string_view controller) const;
    /// Keeps the host identifier `controller` answered. May throw std::bad_alloc.
    void keep_host_id(std::string_view controller, const host_id_t &id);

  private:
    // A POSIX mutex, as the assertion's own: no thread support of the C++ library is linked in.
    mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    /// Controllers in the order they answered; a run reaches few of them.
    std::vector<std::pair<std::string, host_id_t>> host_ids_;
};

}  // namespace vorl
