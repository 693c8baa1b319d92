// The actions of the agent, on top of the reservation utility.
#include "fence_actions.h"

#include <unistd.h>

#include <algorithm>

#include "fence_key_map.h"
#include "fence_metadata.h"
#include "fence_vorl.h"
#include "kvn3_install_paths.h"

namespace fence {

namespace {

constexpr const char *kPrefix = "fence_kvn3: ";

bool needs_devices(action_t action) {
    return action != action_t::list && action != action_t::metadata;
}

bool needs_key_map(action_t action) {
    return action != action_t::monitor && action != action_t::metadata;
}

bool needs_target(action_t action) {
    return action == action_t::on || action == action_t::off || action == action_t::reboot ||
           action == action_t::status;
}

/// One action's view of the parameters, after they were checked.
struct context_t {
    const fence_options_t &options;
    runner_t &runner;
    const agent_io_t &io;
    std::vector<std::string> discs;
    std::vector<node_key_t> map;

    /// Runs vorl; logs the call under verbose and its failure always.
    run_result_t run(const std::vector<std::string> &argv) const {
        if (options.verbose) {
            std::string line;
            for (const std::string &a : argv) {
                line += line.empty() ? "" : " ";
                line += a;
            }
            std::fprintf(io.err, "%srunning %s\n", kPrefix, line.c_str());
        }
        run_result_t result = runner.run(argv);
        if (result.status < 0) {
            std::fprintf(io.err, "%s%s\n", kPrefix, result.failure.c_str());
        } else if (options.verbose) {
            std::fprintf(io.err, "%sexit status %d\n", kPrefix, result.status);
        }
        return result;
    }

    /// The keys registered on `disc`, or nullopt (with a message) when they cannot be read.
    /// With `host_key`, also the key of this node that the report names (empty when none).
    std::optional<std::vector<std::string>> keys_on(const std::string &disc,
                                                    std::string *host_key = nullptr) const {
        const run_result_t result = run(vorl_status_argv(options.vorl_path, disc));
        std::optional<std::vector<std::string>> keys;
        if (result.status >= 0) {
            keys = registered_keys(result.output);
            if (host_key != nullptr) {
                *host_key = reporting_host_key(result.output).value_or("");
            }
        }
        if (!keys) {
            std::fprintf(io.err, "%scannot read the registered keys of %s\n", kPrefix,
                         disc.c_str());
        }
        return keys;
    }

    /// Discs on which `key` is (registered true) or is not (false) registered; nullopt when a
    /// disc cannot be read.
    std::optional<std::vector<std::string>> discs_where(const std::string &key,
                                                        bool registered) const {
        std::vector<std::string> found;
        bool all_read = true;
        for (const std::string &disc : discs) {
            const auto keys = keys_on(disc);
            if (!keys) {
                all_read = false;
                continue;
            }
            const bool has = std::find(keys->begin(), keys->end(), key) != keys->end();
            if (has == registered) {
                found.push_back(disc);
            }
        }
        if (!all_read) {
            return std::nullopt;
        }
        return found;
    }
};

/// True when this node's own key is registered on every disc. A node whose key is gone has
/// been fenced itself: were it to go on, its take would register its key again and pre-empt
/// the node that fenced it.
bool still_registered_here(const context_t &ctx, const std::string &victim_key) {
    for (const std::string &disc : ctx.discs) {
        std::string own;
        const auto keys = ctx.keys_on(disc, &own);
        if (!keys) {
            return false;
        }
        if (own.empty()) {
            std::fprintf(ctx.io.err, "%scannot learn this node's key from %s\n", kPrefix,
                         disc.c_str());
            return false;
        }
        if (own == victim_key) {
            std::fprintf(ctx.io.err, "%srefusing to fence this node itself (key %s)\n", kPrefix,
                         own.c_str());
            return false;
        }
        if (std::find(keys->begin(), keys->end(), own) == keys->end()) {
            std::fprintf(ctx.io.err,
                         "%sthis node's key %s is not registered on %s: it is fenced or was never "
                         "unfenced, and fences no other node\n",
                         kPrefix, own.c_str(), disc.c_str());
            return false;
        }
    }
    return true;
}

int fence_off(const context_t &ctx, const std::string &node, const std::string &key) {
    if (!still_registered_here(ctx, key)) {
        return kExitFailure;
    }
    for (const std::string &disc : ctx.discs) {
        const run_result_t result = ctx.run(vorl_take_argv(ctx.options.vorl_path, key, disc));
        if (result.status > 0) {
            std::fprintf(ctx.io.err, "%stake of %s from key %s ended with status %d\n", kPrefix,
                         disc.c_str(), key.c_str(), result.status);
        }
    }
    // The read-back decides: the node is fenced when its key is gone from every disc.
    const auto still = ctx.discs_where(key, true);
    if (!still) {
        std::fprintf(ctx.io.err, "%scannot confirm that %s is fenced\n", kPrefix, node.c_str());
        return kExitFailure;
    }
    for (const std::string &disc : *still) {
        std::fprintf(ctx.io.err, "%skey %s of %s is still registered on %s\n", kPrefix, key.c_str(),
                     node.c_str(), disc.c_str());
    }
    if (!still->empty()) {
        return kExitFailure;
    }
    std::fprintf(ctx.io.err, "%s%s fenced: key %s removed from %zu disc(s)\n", kPrefix,
                 node.c_str(), key.c_str(), ctx.discs.size());
    return kExitSuccess;
}

int fence_on(const context_t &ctx, const std::string &node, const std::string &key) {
    for (const std::string &disc : ctx.discs) {
        // A refusal is expected where another node holds the disc: the key is registered
        // before the reserve is sent, and the holder keeps its disc.
        ctx.run(vorl_reserve_argv(ctx.options.vorl_path, disc));
    }
    const auto missing = ctx.discs_where(key, false);
    if (!missing) {
        std::fprintf(ctx.io.err, "%scannot confirm that %s is unfenced\n", kPrefix, node.c_str());
        return kExitFailure;
    }
    for (const std::string &disc : *missing) {
        std::fprintf(ctx.io.err,
                     "%skey %s of %s is not registered on %s (unfencing runs on the node itself, "
                     "and key_map must give the key of its " KVN3_INSTALL_ETC_DIR "/.scsi_key)\n",
                     kPrefix, key.c_str(), node.c_str(), disc.c_str());
    }
    return missing->empty() ? kExitSuccess : kExitFailure;
}

int fence_status(const context_t &ctx, const std::string &key) {
    const auto missing = ctx.discs_where(key, false);
    if (!missing) {
        return kExitFailure;
    }
    const bool on = missing->empty();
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
    std::optional<std::vector<node_key_t>> map;
    if (all || needs_key_map(options.action)) {
        std::string error;
        map = parse_key_map(options.key_map, &error);
        if (!map) {
            problem(options.key_map.empty() ? "no node keys given (parameter key_map)" : error);
        }
    }
    if (needs_target(options.action)) {
        const std::string &node = target_node(options);
        if (node.empty()) {
            problem("no node given (parameter plug, port or nodename)");
        } else if (map && !key_of_node(*map, node)) {
            problem("node \"" + node + "\" is not in key_map");
        }
    }
    if (all && access(options.vorl_path.c_str(), X_OK) != 0) {
        problem("vorl_path " + options.vorl_path + " is not an executable program");
    }
    return ok;
}

int run_action(const fence_options_t &options, runner_t &runner, const agent_io_t &io) {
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
    context_t ctx{options, runner, io, split_devices(options.devices), {}};
    if (needs_key_map(options.action)) {
        std::string error;
        ctx.map = parse_key_map(options.key_map, &error).value_or(std::vector<node_key_t>{});
    }
    const std::string &node = target_node(options);
    const std::string key = key_of_node(ctx.map, node).value_or("");
    switch (options.action) {
        case action_t::off:
        case action_t::reboot:
            // A fenced node is rebooted by its own watchdog, which also brings it back: a
            // reboot is the off alone.
            return fence_off(ctx, node, key);
        case action_t::on:
            return fence_on(ctx, node, key);
        case action_t::status:
            return fence_status(ctx, key);
        case action_t::monitor:
            return fence_monitor(ctx);
        case action_t::list:
            for (const node_key_t &entry : ctx.map) {
                std::fprintf(io.out, "%s\n", entry.node.c_str());
            }
            return kExitSuccess;
        case action_t::validate_all:
        case action_t::metadata:
            return kExitSuccess;
    }
    return kExitFailure;
}

}  // namespace fence
