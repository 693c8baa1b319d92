// Where the agent learns the nodes and their keys: the cluster's own configuration, asked with
// Pacemaker's command-line tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fence_runner.h"

namespace fence {

/// The permanent node attribute that holds a node's reservation key (16 lower-case
/// hexadecimal digits), written by the node itself when it unfences.
inline constexpr const char *kKeyAttribute = "kvn3_key";
inline constexpr const char *kCrmAttribute = "/usr/sbin/crm_attribute";
inline constexpr const char *kCrmNode = "/usr/sbin/crm_node";
/// Seconds one query or update of the cluster's configuration may take.
inline constexpr int kClusterTimeout = 20;
/// crm_attribute's exit status when the attribute is not set (CRM_EX_NOSUCH).
inline constexpr int kCrmNoSuchAttribute = 105;

/// crm_attribute --type nodes --node NODE --name kvn3_key --query --quiet
std::vector<std::string> key_query_argv(const std::string &node);
/// crm_attribute --type nodes --node NODE --name kvn3_key --update KEY
std::vector<std::string> key_publish_argv(const std::string &node, const std::string &key);
/// crm_node -l
std::vector<std::string> members_argv();

/// What the cluster holds for a node's key.
enum class published_state_t { key, none, error };

struct published_key_t {
    published_state_t state = published_state_t::error;
    /// The key for `key`, the reason for `error`.
    std::string text;
};

/// The outcome of a key query: the key, no key (the attribute is not set), or an error (the
/// query failed, or the attribute holds no valid key).
published_key_t read_published_key(const run_result_t &result);

/// The node names of `crm_node -l` ("ID NAME STATE" a line; a peer without a name yet,
/// "(null)", left out); nullopt for a line without a name field.
std::optional<std::vector<std::string>> parse_members(std::string_view output);

}  // namespace fence
