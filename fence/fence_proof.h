// The decisions of the agent that need no process: which key belongs to which node, and
// whether the keys read back from the discs prove a fence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fence_key_map.h"

namespace fence {

/// A node of the cluster and what is known of its key.
struct node_source_t {
    std::string node;
    /// The key the node published (node attribute), if any.
    std::optional<std::string> published;
    /// key_map's entry for the node, if any.
    std::optional<std::string> mapped;
};

/// The key of every node that has one: its published key, or key_map's where none is
/// published. A key_map entry that differs from the published key is a problem (one line each
/// in `*problems`), and then nullopt.
std::optional<std::vector<node_key_t>> merge_keys(const std::vector<node_source_t> &nodes,
                                                  std::vector<std::string> *problems);

/// The keys read back from one disc (nullopt: they could not be read).
struct disc_keys_t {
    std::string disc;
    std::optional<std::vector<std::string>> keys;
};

/// Why the fence of `victim` (key `victim_key`) is not proven, one line a reason; empty when
/// it is: every disc read, `victim_key` on none, and every other key there either this node's
/// (`own_key`) or the key of a known node other than the victim.
std::vector<std::string> fence_problems(const std::string &victim, const std::string &victim_key,
                                        const std::string &own_key,
                                        const std::vector<node_key_t> &known,
                                        const std::vector<disc_keys_t> &discs);

}  // namespace fence
