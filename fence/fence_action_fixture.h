// The agent's actions against a simulated vorl and simulated cluster tools: a node that answers as
// vorl, crm_node and crm_attribute over a set of discs, the discs' identities, and the agent run
// with standard input lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_identities.h"
#include "fence_actions.h"
#include "fence_agent.h"
#include "fence_disc_order.h"
#include "fence_runner.h"

namespace fence {

inline constexpr const char *kKeyA = "000000000000000a";
inline constexpr const char *kKeyB = "000000000000000b";
inline constexpr const char *kKeyC = "000000000000000c";
inline constexpr const char *kKeyX = "00000000000000ff";

inline bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// Pretends to be vorl on this node (whose key is `host_key`) over a set of discs, and the
/// cluster's crm_node and crm_attribute.
class fake_node_t final : public runner_t {
  public:
    struct disc_t {
        std::set<std::string> keys;
        std::string holder;
        bool readable = true;
    };

    run_result_t run(const std::vector<std::string> &argv, int timeout_s) override {
        calls.push_back(argv);
        timeouts.push_back(timeout_s);
        if (ends_with(argv[0], "crm_node")) {
            return cluster_up ? run_result_t{0, members, ""} : run_result_t{102, "", ""};
        }
        if (ends_with(argv[0], "crm_attribute")) {
            return crm_attribute(argv);
        }
        if (!startable) {
            return {-1, "", argv[0] + ": No such file or directory"};
        }
        const std::string &command = argv.back();
        const std::string &path = argv[argv.size() - 3];
        auto it = discs.find(path);
        if (it == discs.end() || !it->second.readable) {
            return {2, line("ioctl(" + path + ", " + command + ", 0) - Input/output error"), ""};
        }
        if (command == "PGR3_TAKE") {
            return take(it->second, argv[3]);
        }
        if (command == "PGR3_RESERVE") {
            disc_t &disc = it->second;
            disc.keys.insert(host_key);
            if (!disc.holder.empty() && disc.holder != host_key) {
                return {2, "", ""};
            }
            disc.holder = host_key;
            return {0, "", ""};
        }
        if (command == "PGR3_STATUS") {
            return status(path, it->second);
        }
        return {2, "", ""};
    }

    /// vorl -K: pre-empts the named key, and sends nothing when this host is not registered.
    run_result_t take(disc_t &disc, const std::string &victim) {
        if (!disc.keys.count(host_key)) {
            return {2, line("this host's key is not registered on the disc: takes nothing"), ""};
        }
        if (disc.holder.empty() || disc.holder == victim) {
            disc.holder = host_key;
        }
        if (!take_ignored) {
            disc.keys.erase(victim);
        }
        return {0, "", ""};
    }

    run_result_t status(const std::string &path, const disc_t &disc) const {
        std::string out = line("Status for " + path + " [PGR3 device - not multipath]") +
                          line("Host key:") + line("    [" + colon(host_key) + "]") + line("");
        if (disc.keys.empty()) {
            out += line("NO keys registered on disk.");
        } else {
            out += line("Keys registered on disk:");
            for (const std::string &k : disc.keys) {
                out += line("    [" + colon(k) + "]" + (k == host_key ? " - this hosts key" : ""));
            }
        }
        out += line("");
        return {0, out, ""};
    }

    run_result_t crm_attribute(const std::vector<std::string> &argv) {
        if (!cluster_up) {
            return {102, "", ""};
        }
        const std::string &node = argv[4];
        if (argv[7] == "--update") {
            if (publish_fails) {
                return {102, "", ""};
            }
            published[node] = argv[8];
            return {0, "", ""};
        }
        const auto it = published.find(node);
        return it == published.end() ? run_result_t{105, "", ""}
                                     : run_result_t{0, it->second + "\n", ""};
    }

    static std::string line(const std::string &text) { return "[stamp] VORL(1): " + text + "\n"; }
    static std::string colon(const std::string &key) {
        std::string out;
        for (size_t i = 0; i < key.size(); i += 2) {
            out += (i ? ":" : "") + key.substr(i, 2);
        }
        return out;
    }
    /// The vorl commands (command word and disc) of the calls, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto &c : calls) {
            if (!ends_with(c[0], "crm_node") && !ends_with(c[0], "crm_attribute")) {
                out.push_back(c.back() + " " + c[c.size() - 3]);
            }
        }
        return out;
    }
    /// True when any call could have registered a key or pre-empted one.
    bool registered_anything() const {
        return std::any_of(calls.begin(), calls.end(), [](const auto &c) {
            return c.back() == "PGR3_TAKE" || c.back() == "PGR3_RESERVE";
        });
    }
    /// True when any call changed a disc or the cluster.
    bool changed_anything() const {
        return std::any_of(calls.begin(), calls.end(), [](const auto &c) {
            return c.back() == "PGR3_TAKE" || c.back() == "PGR3_RESERVE" ||
                   (c.size() > 7 && c[7] == "--update");
        });
    }

    std::string host_key = kKeyA;
    std::map<std::string, disc_t> discs;
    std::map<std::string, std::string> published;
    std::string members = "1 nodeA member\n2 nodeB lost\n3 nodeC member\n";
    std::vector<std::vector<std::string>> calls;
    std::vector<int> timeouts;
    bool startable = true;
    bool take_ignored = false;
    bool cluster_up = true;
    bool publish_fails = false;
};

/// A case of an action refused before anything is sent: how the cluster is arranged, what the
/// agent reads besides the action and the node, and the message expected.
struct refused_action_row_t {
    const char *what;
    std::function<void(fake_node_t &)> arrange;
    const char *input;
    const char *message;
};

class ActionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        node.discs["/dev/sdb"] = {{kKeyA, kKeyB}, kKeyB};
        node.discs["/dev/sdc"] = {{kKeyA, kKeyB, kKeyC}, kKeyA};
        node.published = {{"nodeA", kKeyA}, {"nodeB", kKeyB}, {"nodeC", kKeyC}};
    }
    /// Runs the agent with these standard input lines; the exit code.
    int agent(const std::string &input) {
        node.calls.clear();
        const std::string all = "devices=/dev/sdb,/dev/sdc\nvorl_path=/opt/test/vorl\n" + input;
        FILE *in = fmemopen(const_cast<char *>(all.data()), all.size(), "r");
        char *out_buf = nullptr;
        size_t out_len = 0;
        char *err_buf = nullptr;
        size_t err_len = 0;
        FILE *out_f = open_memstream(&out_buf, &out_len);
        FILE *err_f = open_memstream(&err_buf, &err_len);
        const char *argv[] = {"fence_kvn3"};
        const int code = run_agent(1, argv, in, out_f, err_f, &node, &identities);
        std::fclose(in);
        std::fclose(out_f);
        std::fclose(err_f);
        out.assign(out_buf, out_len);
        err.assign(err_buf, err_len);
        std::free(out_buf);
        std::free(err_buf);
        return code;
    }
    bool err_has(const std::string &text) const { return err.find(text) != std::string::npos; }

    fake_node_t node;
    fake_identities_t identities;
    std::string out;
    std::string err;
};

}  // namespace fence
