// The decisions of the agent that need no process: which key belongs to which node, and
// whether the keys read back from the discs prove a fence.
#include "fence_proof.h"

#include <algorithm>

#include "fence_cluster.h"
#include "fence_text.h"

namespace fence {

// Settles questions about keys from the arguments alone, without running a program or reading a
// disc. merge_keys reduces what the cluster and key_map say to one key a node, in the form that
// fence_problems takes as `known` when it judges the keys read from the discs. Both go through
// their whole input instead of stopping at the first problem, so one run can name them all.
std::optional<std::vector<node_key_t>> merge_keys(const std::vector<node_source_t> &nodes,
                                                  std::vector<std::string> *problems) {
    std::vector<node_key_t> keys;
    bool ok = true;
    for (const node_source_t &n : nodes) {
        if (n.published && n.mapped && *n.published != *n.mapped) {
            problems->push_back(
                "key_map gives " + n.node + " key " + *n.mapped + ", but the cluster knows key " +
                *n.published + " for it (node " + "attribute " + kKeyAttribute + ", published by " +
                n.node + " when it unfenced): correct key_map or remove " + n.node + " from it");
            // The loop goes on so that further conflicts get their line too; the keys gathered so
            // far are dropped at the end.
            ok = false;
            continue;
        }
        // A node with neither key is left out without a problem line. If a key of that node turns
        // up on a disc, fence_problems counts it as unknown.
        if (n.published || n.mapped) {
            keys.push_back({n.node, n.published ? *n.published : *n.mapped});
        }
    }
    if (!ok) {
        return std::nullopt;
    }
    return keys;
}

std::vector<std::string> fence_problems(const std::string &victim, const std::string &victim_key,
                                        const std::string &own_key,
                                        const std::vector<node_key_t> &known,
                                        const std::vector<disc_keys_t> &discs) {
    std::vector<std::string> problems;
    // The victim is left out by name, so if `known` holds another key for it than victim_key, that
    // key does not pass as a member's.
    const auto member_of = [&](const std::string &key) {
        return std::any_of(known.begin(), known.end(),
                           [&](const node_key_t &n) { return n.key == key && n.node != victim; });
    };
    for (const disc_keys_t &d : discs) {
        // An unread disc proves nothing and is a problem in itself, while a disc read with an
        // empty key list adds none.
        if (!d.keys) {
            problems.push_back(cat({"cannot read the registered keys of ", d.disc}));
            continue;
        }
        const std::vector<std::string> &keys = *d.keys;
        const bool victim_there = std::find(keys.begin(), keys.end(), victim_key) != keys.end();
        if (victim_there) {
            problems.push_back(
                cat({"key ", victim_key, " of ", victim, " is still registered on ", d.disc}));
            // The own key is looked for just where the victim's key remains; its absence from a
            // disc without the victim's key is no problem.
            if (std::find(keys.begin(), keys.end(), own_key) == keys.end()) {
                problems.push_back(
                    cat({"this node's key ", own_key, " is not registered on ", d.disc,
                         ": this node was fenced itself, and fences no other node"}));
            }
        }
        for (const std::string &key : keys) {
            // victim_key is passed over because it was reported above. With own key ...0a, victim
            // key ...0b and ...0c known for a third node, a disc holding ...0a, ...0c and ...ff
            // yields one line, for ...ff.
            if (key == victim_key || key == own_key || member_of(key)) {
                continue;
            }
            problems.push_back(
                cat({"key ", key, " on ", d.disc, " belongs to no known node (node attribute ",
                     kKeyAttribute, " or key_map): it may be ", victim, "'s, so ", victim,
                     " is not reported fenced"}));
        }
    }
    return problems;
}

}  // namespace fence
