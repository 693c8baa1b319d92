// The actions of the agent, on top of the reservation utility and the cluster's configuration.
#include "fence_actions.h"

#include <unistd.h>

#include <algorithm>

#include "fence_cluster.h"
#include "fence_key_map.h"
#include "fence_metadata.h"
#include "fence_proof.h"
#include "fence_text.h"
#include "fence_vorl.h"
#include "kvn3_install_paths.h"

namespace fence {

namespace {

constexpr const char *kPrefix = "fence_kvn3: ";

bool needs_devices(action_t action) {
    return action != action_t::list && action != action_t::metadata;
}

bool needs_target(action_t action) {
    return action == action_t::on || action == action_t::off || action == action_t::reboot ||
           action == action_t::status;
}

bool contains(const std::vector<std::string> &keys, const std::string &key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

/// One action's view of the parameters, after they were checked.
struct context_t {
    const fence_options_t &options;
    const agent_seams_t &seams;
    const agent_io_t &io;
    std::vector<std::string> discs;
    std::vector<node_key_t> map;

    void say(const std::string &text) const {
        std::fprintf(io.err, "%s%s\n", kPrefix, text.c_str());
    }

    /// Runs a program; logs the call under verbose and its failure always.
    run_result_t run(const std::vector<std::string> &argv, int timeout_s) const {
        if (options.verbose) {
            std::string line;
            for (const std::string &a : argv) {
                line += line.empty() ? "" : " ";
                line += a;
            }
            say("running " + line);
        }
        run_result_t result = seams.runner.run(argv, timeout_s);
        if (result.status < 0) {
            say(result.failure);
        } else if (options.verbose) {
            say("exit status " + std::to_string(result.status));
        }
        return result;
    }

    run_result_t run_vorl(const std::vector<std::string> &argv) const {
        return run(argv, options.vorl_timeout);
    }

    /// The keys registered on `disc`, or nullopt (with a message) when they cannot be read.
    /// With `host_key`, also the key of this node that the report names (empty when none).
    std::optional<std::vector<std::string>> keys_on(const std::string &disc,
                                                    std::string *host_key = nullptr) const {
        const run_result_t result = run_vorl(vorl_status_argv(options.vorl_path, disc));
        std::optional<std::vector<std::string>> keys;
        if (result.status >= 0) {
            keys = registered_keys(result.output);
            if (host_key != nullptr) {
                *host_key = reporting_host_key(result.output).value_or("");
            }
        }
        if (!keys) {
            say("cannot read the registered keys of " + disc);
        }
        return keys;
    }

    /// What the cluster holds for `node`'s key; an error is said here.
    published_key_t published(const std::string &node) const {
        published_key_t p = read_published_key(run(key_query_argv(node), kClusterTimeout));
        if (p.state == published_state_t::error) {
            say("cannot read the key the cluster knows for " + node + ": " + p.text);
        }
        return p;
    }

    /// What is known of `node`'s key; nullopt when the cluster cannot be asked.
    std::optional<node_source_t> source_of(const std::string &node) const {
        const published_key_t p = published(node);
        if (p.state == published_state_t::error) {
            return std::nullopt;
        }
        node_source_t source{node, std::nullopt, key_of_node(map, node)};
        if (p.state == published_state_t::key) {
            source.published = p.text;
        }
        return source;
    }

    /// The cluster's nodes, then the nodes of key_map that it does not list.
    std::optional<std::vector<std::string>> nodes() const {
        const run_result_t result = run(members_argv(), kClusterTimeout);
        std::optional<std::vector<std::string>> names;
        if (result.status == 0) {
            names = parse_members(result.output);
        }
        if (!names) {
            say("cannot list the cluster's nodes (crm_node -l)");
            return std::nullopt;
        }
        for (const node_key_t &entry : map) {
            if (!contains(*names, entry.node)) {
                names->push_back(entry.node);
            }
        }
        return names;
    }

    /// The key of every node that has one; nullopt (with messages) when the cluster cannot be
    /// asked or key_map disagrees with it.
    std::optional<std::vector<node_key_t>> known_keys() const {
        const auto names = nodes();
        if (!names) {
            return std::nullopt;
        }
        std::vector<node_source_t> sources;
        for (const std::string &node : *names) {
            const auto source = source_of(node);
            if (!source) {
                return std::nullopt;
            }
            sources.push_back(*source);
        }
        std::vector<std::string> problems;
        auto keys = merge_keys(sources, &problems);
        for (const std::string &p : problems) {
            say(p);
        }
        return keys;
    }

    /// The key of `node` alone (published, or key_map's); nullopt with a message when unknown
    /// or in dispute.
    std::optional<std::string> key_of(const std::string &node) const {
        const auto source = source_of(node);
        if (!source) {
            return std::nullopt;
        }
        std::vector<std::string> problems;
        const auto keys = merge_keys({*source}, &problems);
        for (const std::string &p : problems) {
            say(p);
        }
        if (!keys) {
            return std::nullopt;
        }
        if (keys->empty()) {
            say(unknown_key(node));
            return std::nullopt;
        }
        return keys->front().key;
    }

    static std::string unknown_key(const std::string &node) {
        return "the key of " + node + " is unknown (no node attribute " + kKeyAttribute +
               ", which the node publishes when it unfences, and no key_map entry): " + node +
               " cannot be fenced, nothing was sent";
    }
};

/// The takes, one disc after the other in the order of their identities, stopping at the
/// first that fails: whoever wins the first disc wins them all.
void take_in_order(const context_t &ctx, const std::vector<std::string> &ordered,
                   const std::string &victim_key) {
    for (const std::string &disc : ordered) {
        const run_result_t result =
            ctx.run_vorl(vorl_take_argv(ctx.options.vorl_path, victim_key, disc));
        if (result.status != 0) {
            const std::string status =
                result.status > 0 ? " with status " + std::to_string(result.status) : "";
            ctx.say(cat({"take of ", disc, " from key ", victim_key, " failed", status,
                         ": the discs after it are not taken"}));
            return;
        }
    }
}

/// Before any take: this node's key, learnt from the first disc in order, which must list it.
std::optional<std::string> own_key_before_takes(const context_t &ctx, const std::string &first,
                                                const std::string &victim_key) {
    std::string own;
    const auto keys = ctx.keys_on(first, &own);
    if (!keys) {
        return std::nullopt;
    }
    if (own.empty()) {
        ctx.say("cannot learn this node's key from " + first);
        return std::nullopt;
    }
    if (own == victim_key) {
        ctx.say("refusing to fence this node itself (key " + own + ")");
        return std::nullopt;
    }
    if (!contains(*keys, own)) {
        ctx.say("this node's key " + own + " is not registered on " + first +
                ": it is fenced or was never unfenced, and fences no other node");
        return std::nullopt;
    }
    return own;
}

int fence_off(const context_t &ctx, const std::string &node) {
    const auto known = ctx.known_keys();
    if (!known) {
        ctx.say("cannot fence " + node +
                " without the keys of the cluster's nodes; nothing was sent");
        return kExitFailure;
    }
    const std::optional<std::string> key = key_of_node(*known, node);
    if (!key) {
        ctx.say(context_t::unknown_key(node));
        return kExitFailure;
    }
    for (const node_key_t &other : *known) {
        if (other.node != node && other.key == *key) {
            ctx.say("nodes " + node + " and " + other.node + " have one key " + *key +
                    ": fencing one would fence both, nothing was sent");
            return kExitFailure;
        }
    }
    std::string why;
    const auto ordered = discs_in_take_order(ctx.discs, ctx.seams.identities, &why);
    if (!ordered) {
        ctx.say(why + "; nothing was sent");
        return kExitFailure;
    }
    const auto own = own_key_before_takes(ctx, ordered->front(), *key);
    if (!own) {
        return kExitFailure;
    }
    take_in_order(ctx, *ordered, *key);
    // The read-back decides.
    std::vector<disc_keys_t> read_back;
    for (const std::string &disc : *ordered) {
        read_back.push_back({disc, ctx.keys_on(disc)});
    }
    const std::vector<std::string> problems = fence_problems(node, *key, *own, *known, read_back);
    for (const std::string &p : problems) {
        ctx.say(p);
    }
    if (!problems.empty()) {
        ctx.say(node + " is not fenced");
        return kExitFailure;
    }
    ctx.say(node + " fenced: key " + *key + " removed from " + std::to_string(ordered->size()) +
            " disc(s)");
    return kExitSuccess;
}

/// Before unfencing registers anything: this node's real key agrees with what the cluster
/// knows for `node` and is no other node's. The real key, or nullopt with the reason said.
std::optional<std::string> checked_own_key(const context_t &ctx, const std::string &node) {
    std::string own;
    if (!ctx.keys_on(ctx.discs.front(), &own) || own.empty()) {
        ctx.say("cannot learn this node's key from " + ctx.discs.front() +
                "; nothing was registered");
        return std::nullopt;
    }
    const auto source = ctx.source_of(node);
    if (!source) {
        return std::nullopt;
    }
    const std::string key_file = std::string(KVN3_INSTALL_ETC_DIR) + "/.scsi_key";
    if (source->mapped && *source->mapped != own) {
        ctx.say("key_map gives " + node + " key " + *source->mapped + ", but this node's " +
                key_file + " holds key " + own +
                ": unfencing runs on the node itself; correct key_map (or remove " + node +
                " from it); nothing was registered");
        return std::nullopt;
    }
    if (source->published && *source->published != own) {
        ctx.say("the cluster knows key " + *source->published + " for " + node +
                " (node attribute " + kKeyAttribute + "), but this node's " + key_file +
                " holds key " + own +
                " (the key file was made anew?): nothing was registered. "
                "When fence_kvn3 -o status -n " +
                node +
                " reports OFF (the old key is on no disc), delete the attribute with "
                "crm_attribute --type nodes --node " +
                node + " --name " + kKeyAttribute + " --delete and unfence again");
        return std::nullopt;
    }
    const auto known = ctx.known_keys();
    if (!known) {
        ctx.say("cannot check that the key of " + node +
                " is no other node's; nothing was registered");
        return std::nullopt;
    }
    for (const node_key_t &other : *known) {
        if (other.node != node && other.key == own) {
            constexpr std::string_view kWhatToDo =
                " (a copied key file?): nothing was registered. Give one of them a new key: "
                "while its key is on no disc, remove its ";
            ctx.say(cat({"this node's key ", own, " is also the key of ", other.node, kWhatToDo,
                         key_file, " and run vorl -I there"}));
            return std::nullopt;
        }
    }
    if (!source->published) {
        const run_result_t result = ctx.run(key_publish_argv(node, own), kClusterTimeout);
        if (result.status != 0) {
            ctx.say("cannot publish the key " + own + " of " + node + " (node attribute " +
                    kKeyAttribute + "); nothing was registered");
            return std::nullopt;
        }
    }
    return own;
}

int fence_on(const context_t &ctx, const std::string &node) {
    const auto own = checked_own_key(ctx, node);
    if (!own) {
        return kExitFailure;
    }
    for (const std::string &disc : ctx.discs) {
        // A refusal is expected where another node holds the disc: the key is registered
        // before the reserve is sent, and the holder keeps its disc.
        ctx.run_vorl(vorl_reserve_argv(ctx.options.vorl_path, disc));
    }
    bool all = true;
    for (const std::string &disc : ctx.discs) {
        const auto keys = ctx.keys_on(disc);
        if (!keys || !contains(*keys, *own)) {
            if (keys) {
                ctx.say(cat({"key ", *own, " of ", node, " is not registered on ", disc}));
            }
            all = false;
        }
    }
    if (!all) {
        ctx.say("cannot confirm that " + node + " is unfenced");
        return kExitFailure;
    }
    return kExitSuccess;
}

/// ON when the node's key is on any disc; OFF when it is on none and every key there is a
/// known node's (a key of no known node may be this node's under a key file made anew). A
/// disc that cannot be read is an error, never OFF.
int fence_status(const context_t &ctx, const std::string &node) {
    const auto key = ctx.key_of(node);
    if (!key) {
        return kExitFailure;
    }
    bool on = false;
    std::vector<disc_keys_t> read_back;
    for (const std::string &disc : ctx.discs) {
        auto keys = ctx.keys_on(disc);
        if (!keys) {
            return kExitFailure;
        }
        on = on || contains(*keys, *key);
        read_back.push_back({disc, std::move(keys)});
    }
    if (!on) {
        const auto known = ctx.known_keys();
        if (!known) {
            return kExitFailure;
        }
        const std::vector<std::string> problems = fence_problems(node, *key, "", *known, read_back);
        for (const std::string &p : problems) {
            ctx.say(p);
        }
        if (!problems.empty()) {
            return kExitFailure;
        }
    }
    std::fprintf(ctx.io.out, "Status: %s\n", on ? "ON" : "OFF");
    return on ? kExitSuccess : kExitOff;
}

int fence_monitor(const context_t &ctx) {
    int code = kExitSuccess;
    for (const std::string &disc : ctx.discs) {
        if (!ctx.keys_on(disc)) {
            code = kExitFailure;
        }
    }
    return code;
}

int fence_list(const context_t &ctx) {
    const auto names = ctx.nodes();
    if (!names) {
        return kExitFailure;
    }
    for (const std::string &name : *names) {
        std::fprintf(ctx.io.out, "%s\n", name.c_str());
    }
    return kExitSuccess;
}

}  // namespace

bool check_options(const fence_options_t &options, const agent_io_t &io) {
    bool ok = true;
    const auto problem = [&](const std::string &text) {
        std::fprintf(io.err, "%s%s\n", kPrefix, text.c_str());
        ok = false;
    };
    const bool all = options.action == action_t::validate_all;
    if ((all || needs_devices(options.action)) && split_devices(options.devices).empty()) {
        problem("no shared disc given (parameter devices)");
    }
    if (!options.key_map.empty()) {
        std::string error;
        if (!parse_key_map(options.key_map, &error)) {
            problem(error);
        }
    }
    if (needs_target(options.action) && target_node(options).empty()) {
        problem("no node given (parameter plug, port or nodename)");
    }
    if (all && access(options.vorl_path.c_str(), X_OK) != 0) {
        problem("vorl_path " + options.vorl_path + " is not an executable program");
    }
    return ok;
}

int run_action(const fence_options_t &options, const agent_seams_t &seams, const agent_io_t &io) {
    for (const std::string &name : options.ignored) {
        std::fprintf(io.err, "%signoring unknown parameter \"%s\"\n", kPrefix, name.c_str());
    }
    if (options.action == action_t::metadata) {
        std::fputs(fence_metadata(), io.out);
        return kExitSuccess;
    }
    if (!check_options(options, io)) {
        return kExitFailure;
    }
    context_t ctx{options, seams, io, split_devices(options.devices), {}};
    if (!options.key_map.empty()) {
        std::string error;
        ctx.map = parse_key_map(options.key_map, &error).value_or(std::vector<node_key_t>{});
    }
    const std::string &node = target_node(options);
    switch (options.action) {
        case action_t::off:
        case action_t::reboot:
            // A fenced node is rebooted by its own watchdog, which also brings it back: a
            // reboot is the off alone.
            return fence_off(ctx, node);
        case action_t::on:
            return fence_on(ctx, node);
        case action_t::status:
            return fence_status(ctx, node);
        case action_t::monitor:
            return fence_monitor(ctx);
        case action_t::list:
            return fence_list(ctx);
        case action_t::validate_all:
        case action_t::metadata:
            return kExitSuccess;
    }
    return kExitFailure;
}

}  // namespace fence
