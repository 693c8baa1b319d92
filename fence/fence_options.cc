// The agent's parameters: key=value lines on standard input or the command-line forms.
#include "fence_options.h"

#include <cstdlib>

namespace fence {

namespace {

// Turns name=value lines or command-line arguments into a fence_options_t. Both readers only split
// their input into names and values and hand each pair to set_parameter, which checks the value
// and stores it, so both forms obey the same rules and a repeated action or path takes its last
// value. The first bad line or argument ends the reading with false and a message; what was set
// before it stays set. Afterwards target_node and split_devices interpret the stored text.
struct action_name_t {
    const char *name;
    action_t action;
};

/// Accepted action words; the first of each action is its own name.
constexpr action_name_t kActionNames[] = {
    {"on", action_t::on},
    {"off", action_t::off},
    {"reboot", action_t::reboot},
    {"status", action_t::status},
    {"monitor", action_t::monitor},
    {"list", action_t::list},
    {"metadata", action_t::metadata},
    {"meta-data", action_t::metadata},
    {"validate-all", action_t::validate_all},
    {"enable", action_t::on},
    {"disable", action_t::off},
};

// Narrows the view without copying, so the result is valid only as long as the text behind it.
// Text made of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // The carriage return is dropped only at the end, where lines that end in CR LF leave it after
    // the split at the newline.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

/// The parameter name with dashes turned into underscores.
std::string canonical_name(std::string_view name) {
    // Letter case is kept: "vorl-timeout" becomes "vorl_timeout", but "Key-Map" becomes "Key_Map"
    // and matches no known name.
    std::string out(name);
    for (char &c : out) {
        if (c == '-') {
            c = '_';
        }
    }
    return out;
}

bool parse_boolean(std::string_view value, bool *out) {
    // Empty counts as true because read_command_line passes an empty value for a bare --verbose.
    if (value.empty() || value == "1" || value == "true" || value == "yes" || value == "on") {
        *out = true;
        return true;
    }
    if (value == "0" || value == "false" || value == "no" || value == "off") {
        *out = false;
        return true;
    }
    return false;
}

bool parse_seconds(std::string_view value, int *out) {
    // Six digits at most keep n at or below 999999, so the sum below cannot overflow an int.
    // Leading zeros count too: "0000060" is refused.
    if (value.empty() || value.size() > 6) {
        return false;
    }
    int n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
        // For "60", n goes from 0 to 6 and then to 60.
        n = n * 10 + (c - '0');
    }
    // Catches "0" as well as "000". The caller's value is written only after this check, so a
    // refused value leaves the earlier timeout in place.
    if (n == 0) {
        return false;
    }
    *out = n;
    return true;
}

/// True for the long options that take no value.
bool is_flag(const std::string &name) {
    // A name listed here does not consume the next argument: in "--verbose -o list" the -o is
    // still read as an option.
    return name == "help" || name == "verbose";
}

}  // namespace

std::optional<action_t> action_from_name(std::string_view word) {
    for (const action_name_t &row : kActionNames) {
        if (word == row.name) {
            return row.action;
        }
    }
    return std::nullopt;
}

const char *action_name(action_t action) {
    // The first row with the action wins, so the order of the table matters: on must stay ahead of
    // enable, and metadata ahead of meta-data.
    for (const action_name_t &row : kActionNames) {
        if (row.action == action) {
            return row.name;
        }
    }
    return "?";
}

bool set_parameter(fence_options_t *options, std::string_view name, std::string_view value,
                   std::string *error) {
    const std::string key = canonical_name(name);
    if (key == "action" || key == "option") {
        const std::optional<action_t> action = action_from_name(value);
        if (!action) {
            *error = "unknown action \"" + std::string(value) + "\"";
            return false;
        }
        options->action = *action;
    } else if (key == "plug") {
        options->plug = value;
    } else if (key == "port") {
        options->port = value;
    } else if (key == "nodename") {
        options->nodename = value;
    } else if (key == "devices") {
        options->devices = value;
    } else if (key == "key_map") {
        options->key_map = value;
    } else if (key == "vorl_path") {
        // The empty test has to come first, because front() on an empty view is undefined.
        if (value.empty() || value.front() != '/') {
            *error = "vorl_path must be an absolute path, not \"" + std::string(value) + "\"";
            return false;
        }
        options->vorl_path = value;
    } else if (key == "vorl_timeout") {
        if (!parse_seconds(value, &options->vorl_timeout)) {
            *error = "vorl_timeout must be a positive number of seconds, not \"" +
                     std::string(value) + "\"";
            return false;
        }
    } else if (key == "verbose") {
        if (!parse_boolean(value, &options->verbose)) {
            *error = "verbose must be a truth value, not \"" + std::string(value) + "\"";
            return false;
        }
    } else if (key == "help") {
        options->help = true;
    } else {
        // Stored as it was given, dashes included, so that a report shows the caller's spelling.
        // An unknown name is no error, and the reading goes on.
        options->ignored.push_back(std::string(name));
    }
    return true;
}

bool read_stdin_parameters(std::string_view text, fence_options_t *options, std::string *error) {
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline. Then npos + 1 would wrap to 0, nothing would be
        // removed and the loop would never end, so the whole rest is dropped instead.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the line in the input.
        ++line_number;
        line = trim(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Only the first equals sign splits the line, so a value such as "nodeA=0123456789abcdef"
        // for key_map stays whole.
        const size_t equals = line.find('=');
        const std::string_view name =
            equals == std::string_view::npos ? std::string_view{} : trim(line.substr(0, equals));
        // Covers both a line without an equals sign and one that begins with it. Past this point
        // equals is a real position, which the substr below relies on.
        if (name.empty()) {
            *error = "standard input line " + std::to_string(line_number) +
                     " is not name=value: \"" + std::string(line) + "\"";
            return false;
        }
        std::string why;
        if (!set_parameter(options, name, trim(line.substr(equals + 1)), &why)) {
            *error = "standard input line " + std::to_string(line_number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool read_command_line(int argc, const char *const *argv, fence_options_t *options,
                       std::string *error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string name;
        // Keeps "no value given" apart from an empty one: "--plug=" sets an empty plug, while
        // "--plug" takes the next argument.
        std::optional<std::string_view> value;
        // A bare "--" is too short for this branch and ends up in the switch below as an unknown
        // option.
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            const std::string_view body = arg.substr(2);
            const size_t equals = body.find('=');
            name = canonical_name(body.substr(0, equals));
            if (equals != std::string_view::npos) {
                value = body.substr(equals + 1);
            }
        } else if (arg.size() == 2 && arg[0] == '-') {
            switch (arg[1]) {
                case 'o':
                    name = "action";
                    break;
                case 'n':
                    name = "plug";
                    break;
                case 'd':
                    name = "devices";
                    break;
                case 'k':
                    name = "key_map";
                    break;
                case 'v':
                    name = "verbose";
                    break;
                case 'h':
                    name = "help";
                    break;
                default:
                    *error = "unknown option \"" + std::string(arg) + "\"";
                    return false;
            }
        } else {
            *error = "unexpected argument \"" + std::string(arg) + "\"";
            return false;
        }
        if (!value && !is_flag(name)) {
            if (i + 1 >= argc) {
                *error = "option \"" + std::string(arg) + "\" needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even with a leading dash, and the
            // increment keeps it from being read again as an option.
            value = argv[++i];
        }
        std::string why;
        if (!set_parameter(options, name, value.value_or(""), &why)) {
            *error = why;
            return false;
        }
    }
    return true;
}

// Returns a reference into options, which must outlive its use.
const std::string &target_node(const fence_options_t &options) {
    if (!options.plug.empty()) {
        return options.plug;
    }
    if (!options.port.empty()) {
        return options.port;
    }
    return options.nodename;
}

std::vector<std::string> split_devices(std::string_view devices) {
    std::vector<std::string> out;
    while (!devices.empty()) {
        const size_t comma = devices.find(',');
        const std::string_view entry = trim(devices.substr(0, comma));
        // As with lines above, the last entry has no comma after it, and the whole rest is removed
        // to end the loop.
        devices.remove_prefix(comma == std::string_view::npos ? devices.size() : comma + 1);
        // Drops what doubled or trailing commas leave behind. The order of the entries is kept,
        // and so are duplicates.
        if (!entry.empty()) {
            out.emplace_back(entry);
        }
    }
    return out;
}

}  // namespace fence
