// The calls of the reservation utility the agent makes, and the reading of its status report.
#include "fence_vorl.h"

#include "fence_key_map.h"

namespace fence {

namespace {

/// Removes the first line of `report` (and its line feed) and returns it.
std::string_view take_line(std::string_view &report) {
    const size_t newline = report.find('\n');
    const std::string_view line = report.substr(0, newline);
    // A last line without a line feed leaves `newline` at npos. Adding 1 to that would wrap to 0
    // and remove nothing, and the loops that call this until the report is empty would not end.
    report.remove_prefix(newline == std::string_view::npos ? report.size() : newline + 1);
    return line;
}

/// The message of a report line: the text after "[stamp] VORL(pid): "; nullopt for debug
/// lines and lines without that prefix.
std::optional<std::string_view> message_of(std::string_view line) {
    if (line.empty() || line.front() != '[') {
        return std::nullopt;
    }
    // A debug line also begins with a bracket but goes on with "] DEBUG", so it ends here.
    const size_t close = line.find("] VORL(");
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t end = line.find("): ", close);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // The 3 skips "): ". Leading spaces stay, as the key lines are recognised by them, and a line
    // with nothing after the prefix gives an empty message, not nullopt.
    return line.substr(end + 3);
}

}  // namespace

std::vector<std::string> vorl_take_argv(const std::string &vorl, const std::string &victim_key,
                                        const std::string &disc) {
    // Each element reaches the program as one argument, because the runner uses no shell; nothing
    // needs quoting.
    return {vorl, "-q", "-K", victim_key, "-d", disc, "-c", "PGR3_TAKE"};
}

std::vector<std::string> vorl_reserve_argv(const std::string &vorl, const std::string &disc) {
    return {vorl, "-q", "-d", disc, "-c", "PGR3_RESERVE"};
}

std::vector<std::string> vorl_status_argv(const std::string &vorl, const std::string &disc) {
    return {vorl, "-d", disc, "-c", "PGR3_STATUS"};
}

std::optional<std::vector<std::string>> registered_keys(std::string_view report) {
    // Keys count only between the list's heading and the next empty message. The host key printed
    // earlier has the same shape but is passed over in state `before`.
    enum class state_t { before, in_list, done } state = state_t::before;
    std::vector<std::string> keys;
    while (!report.empty() && state != state_t::done) {
        const std::optional<std::string_view> message = message_of(take_line(report));
        // Debug lines can fall between two keys, so they are skipped without ending the list.
        if (!message) {
            continue;
        }
        if (state == state_t::before) {
            if (*message == "Keys registered on disk:") {
                state = state_t::in_list;
            } else if (*message == "NO keys registered on disk.") {
                // Leaves `keys` empty, which returns an empty list: the disc was read and holds no
                // key.
                state = state_t::done;
            } else if (message->starts_with("SCSI get current keylist failed")) {
                return std::nullopt;
            }
            continue;
        }
        // In the list: "    [aa:bb:...] - this hosts key" or "    [aa:bb:...]", ended by "".
        if (message->empty()) {
            state = state_t::done;
            continue;
        }
        // A key is eight pairs of digits with seven colons, 8 * 2 + 7 = 23 characters, after four
        // spaces and a bracket. The closing bracket is thus at index 28 and the size must be 29 or
        // more, tested before the index is used. A malformed line rejects the whole report, since
        // skipping it could hide a registered key.
        if (!message->starts_with("    [") || message->size() < 5 + 23 + 1 ||
            (*message)[5 + 23] != ']') {
            return std::nullopt;
        }
        const std::optional<std::string> key = normalise_key(message->substr(5, 23));
        if (!key) {
            return std::nullopt;
        }
        keys.push_back(*key);
    }
    // Neither heading was found, as in an empty report, so nothing is known about the keys.
    if (state == state_t::before) {
        return std::nullopt;
    }
    return keys;
}

std::optional<std::string> reporting_host_key(std::string_view report) {
    bool next_is_key = false;
    while (!report.empty()) {
        const std::optional<std::string_view> message = message_of(take_line(report));
        if (!message) {
            continue;
        }
        if (next_is_key) {
            // The size must be exactly 29 here, so a key line with text after the bracket is
            // refused, unlike in the list above.
            if (message->size() != 5 + 23 + 1 || !message->starts_with("    [") ||
                message->back() != ']') {
                return std::nullopt;
            }
            return normalise_key(message->substr(5, 23));
        }
        // Set anew by each message, so just the message after the heading is taken as the key;
        // skipped debug lines leave it as it is.
        next_is_key = *message == "Host key:";
    }
    return std::nullopt;
}

}  // namespace fence
