// The calls of the reservation utility the agent makes, and the reading of its status report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fence {

/// vorl -q -K KEY -d DISC -c PGR3_TAKE: this node takes the disc (where it is free or held by
/// the victim) and every registration of KEY goes.
std::vector<std::string> vorl_take_argv(const std::string &vorl, const std::string &victim_key,
                                        const std::string &disc);
/// vorl -q -d DISC -c PGR3_RESERVE: registers this node's key and reserves a free disc; a disc
/// another node holds is refused by the device and stays with it.
std::vector<std::string> vorl_reserve_argv(const std::string &vorl, const std::string &disc);
/// vorl -d DISC -c PGR3_STATUS: the status report with the registered keys.
std::vector<std::string> vorl_status_argv(const std::string &vorl, const std::string &disc);

/// The keys (16 lower-case hexadecimal digits each) that a status report lists as registered
/// on the disc; nullopt when the report holds no key list (the disc could not be opened or its
/// keys could not be read).
std::optional<std::vector<std::string>> registered_keys(std::string_view report);

/// The key of the host that wrote a status report (its "Host key:" block), 16 lower-case
/// hexadecimal digits; nullopt when the report has none.
std::optional<std::string> reporting_host_key(std::string_view report);

}  // namespace fence
