// The agent's parameters: key=value lines on standard input or the command-line forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvn3_install_paths.h"

namespace fence {

/// Where the installed reservation utility lives.
inline constexpr const char *kDefaultVorlPath = KVN3_INSTALL_BIN_DIR "/vorl";
/// Seconds one run of the utility may take before it is killed and counted as failed.
inline constexpr int kDefaultVorlTimeout = 60;

/// The actions of the fence-agent interface.
enum class action_t { on, off, reboot, status, monitor, list, metadata, validate_all };

/// Every parameter of one run, as given (checked by `check_options`).
struct fence_options_t {
    action_t action = action_t::reboot;
    /// Target node: plug, else port, else nodename.
    std::string plug;
    std::string port;
    std::string nodename;
    std::string devices;
    std::string key_map;
    std::string vorl_path = kDefaultVorlPath;
    int vorl_timeout = kDefaultVorlTimeout;
    bool verbose = false;
    bool help = false;
    /// Names of parameters the agent does not know; they are reported and ignored.
    std::vector<std::string> ignored;
};

/// The action named `word` (with the accepted aliases), or nullopt.
std::optional<action_t> action_from_name(std::string_view word);
/// The name of an action as the interface spells it.
const char *action_name(action_t action);

/// Sets parameter `name` (dashes and underscores alike) to `value`; false with `*error` when
/// the value is not valid for a known parameter. Unknown names go to `ignored`.
bool set_parameter(fence_options_t *options, std::string_view name, std::string_view value,
                   std::string *error);

/// Reads "name=value" lines (blank lines and lines beginning with '#' skipped, a trailing CR
/// and white space around the name dropped); false with `*error` naming the first bad line.
bool read_stdin_parameters(std::string_view text, fence_options_t *options, std::string *error);

/// Reads the command-line forms: -o ACTION, -n NODE, -d DEVICES, -k KEY_MAP, -h, and
/// --NAME=VALUE or --NAME VALUE for every parameter (--help, --verbose take no value).
bool read_command_line(int argc, const char *const *argv, fence_options_t *options,
                       std::string *error);

/// The node the action is about: plug, else port, else nodename; empty when none was given.
const std::string &target_node(const fence_options_t &options);

/// The discs of `devices` (comma-separated, white space around each ignored, empty entries
/// skipped).
std::vector<std::string> split_devices(std::string_view devices);

}  // namespace fence
