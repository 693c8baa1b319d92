// Where the agent learns the nodes and their keys: the cluster's own configuration, asked with
// Pacemaker's command-line tools.
#include "fence_cluster.h"

#include "fence_key_map.h"

namespace fence {

namespace {

// Builds the argument vectors for crm_attribute and crm_node and turns what those tools answer
// into typed results. Nothing here starts a process: the vectors go out, and a run_result_t or the
// raw output text comes back in. A key read from the cluster passes through normalise_key, so
// callers see one spelling of it.
std::string_view trim_space(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::vector<std::string> key_query_argv(const std::string &node) {
    return {kCrmAttribute, "--type",      "nodes",   "--node", node,
            "--name",      kKeyAttribute, "--query", "--quiet"};
}

// The key goes out exactly as given; if it is not one normalise_key accepts, a later
// read_published_key reports an error.
std::vector<std::string> key_publish_argv(const std::string &node, const std::string &key) {
    return {kCrmAttribute, "--type",      "nodes",    "--node", node,
            "--name",      kKeyAttribute, "--update", key};
}

std::vector<std::string> members_argv() {
    return {kCrmNode, "-l"};
}

published_key_t read_published_key(const run_result_t &result) {
    // Must come before the exit status tests: a negative status would otherwise reach the nonzero
    // branch and lose the reason held in `failure`.
    if (result.status < 0) {
        return {published_state_t::error, result.failure};
    }
    // Tested ahead of the general nonzero case, so that an unset attribute reads as no key and not
    // as a failed query.
    if (result.status == kCrmNoSuchAttribute) {
        return {published_state_t::none, ""};
    }
    if (result.status != 0) {
        return {published_state_t::error,
                "crm_attribute ended with status " + std::to_string(result.status)};
    }
    const std::string_view value = trim_space(result.output);
    // A successful query with blank output also means no key; normalise_key would refuse the empty
    // text and turn it into an error.
    if (value.empty()) {
        return {published_state_t::none, ""};
    }
    const std::optional<std::string> key = normalise_key(value);
    if (!key) {
        return {published_state_t::error, "node attribute " + std::string(kKeyAttribute) +
                                              " holds \"" + std::string(value.substr(0, 64)) +
                                              "\", not a key"};
    }
    return {published_state_t::key, *key};
}

std::optional<std::vector<std::string>> parse_members(std::string_view output) {
    std::vector<std::string> names;
    while (!output.empty()) {
        const size_t newline = output.find('\n');
        const std::string_view line = trim_space(output.substr(0, newline));
        // The last line may lack a newline. Then npos + 1 would wrap to 0, nothing would be
        // removed and the loop would not end.
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
        if (line.empty()) {
            continue;
        }
        const size_t id_end = line.find_first_of(" \t");
        // One line with only an ID refuses the whole listing, so a caller does not get a partial
        // set of nodes.
        if (id_end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rest = trim_space(line.substr(id_end));
        const std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
        if (name.empty()) {
            return std::nullopt;
        }
        // A peer whose name the cluster has not learnt yet can hold no published key.
        if (name != "(null)") {
            names.emplace_back(name);
        }
    }
    return names;
}

}  // namespace fence
