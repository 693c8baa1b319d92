// Test double of the discs' identities: a table from disc path to identity.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fence_disc_order.h"

namespace fence {

/// The identities of the discs: /dev/sdc comes before /dev/sdb. A disc not in `ids` has none,
/// as a disc whose WWID sysfs does not show.
class fake_identities_t final : public disc_identity_reader_t {
  public:
    std::optional<std::string> identity(const std::string &path, std::string *error) override {
        const auto it = ids.find(path);
        if (it == ids.end()) {
            *error = "no identity (WWID) in /sys/dev/block/8:99";
            return std::nullopt;
        }
        return it->second;
    }
    std::map<std::string, std::string> ids{{"/dev/sdb", "naa.6001405000000002"},
                                           {"/dev/sdc", "naa.6001405000000001"}};
};

}  // namespace fence
