// The agent's actions against a simulated vorl and simulated cluster tools: the calls made,
// the answers given and the decisions taken.
#include "fence_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "fence_agent.h"

namespace fence {
namespace {

// Keys are sixteen hex digits without colons, the form used in node attributes, key_map and the
// agent's messages. kKeyA is the default key of the node running the agent, and kKeyX is a key
// that SetUp gives to no node.
constexpr const char *kKeyA = "000000000000000a";
constexpr const char *kKeyB = "000000000000000b";
constexpr const char *kKeyC = "000000000000000c";
constexpr const char *kKeyX = "00000000000000ff";

// The size test comes first because the subtraction is unsigned: a text shorter than the tail
// would wrap around instead of giving false. Matching the tail recognises a program in whatever
// directory it is called from, as "/opt/test/vorl" for "vorl".
bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// Pretends to be vorl on this node (whose key is `host_key`) over a set of discs, and the
/// cluster's crm_node and crm_attribute.
class fake_node_t final : public runner_t {
  public:
    // The tests fill this by position: {{kKeyA, kKeyB}, kKeyB} sets the keys and the holder and
    // leaves the disc readable, so the member order matters. An empty holder means that nobody
    // holds the reservation, and the holder is kept apart from the registered keys.
    struct disc_t {
        std::set<std::string> keys;
        std::string holder;
        bool readable = true;
    };

    // Answers one program call from the simulated state. The cluster tools are told apart by
    // program name, and the vorl calls by their last argument.
    run_result_t run(const std::vector<std::string> &argv, int timeout_s) override {
        // Recorded before any branch, so a call that fails or cannot start still counts in the
        // tests that compare or forbid calls.
        calls.push_back(argv);
        timeouts.push_back(timeout_s);
        // The cluster tools are answered before startable is looked at, so a vorl that cannot
        // start leaves the cluster reachable. With cluster_up false they end with status 102 and
        // no output.
        if (ends_with(argv[0], "crm_node")) {
            return cluster_up ? run_result_t{0, members, ""} : run_result_t{102, "", ""};
        }
        if (ends_with(argv[0], "crm_attribute")) {
            return crm_attribute(argv);
        }
        // A program that cannot start is reported as status -1 with the reason in the error text,
        // unlike a vorl that ran and ended with status 2.
        if (!startable) {
            return {-1, "", argv[0] + ": No such file or directory"};
        }
        // A vorl call ends in "-d DISC -c COMMAND", so the command is last and the disc third from
        // the end, whatever options come first. A take has 8 arguments and its disc at index 5; a
        // reserve has 6 and its disc at index 3.
        const std::string &command = argv.back();
        const std::string &path = argv[argv.size() - 3];
        auto it = discs.find(path);
        // A disc that is unknown or unreadable fails every command, takes and reserves included,
        // and changes nothing.
        if (it == discs.end() || !it->second.readable) {
            return {2, line("ioctl(" + path + ", " + command + ", 0) - Input/output error"), ""};
        }
        // In a take the arguments begin with the program, -q and -K, which puts the victim's key
        // at index 3.
        if (command == "PGR3_TAKE") {
            return take(it->second, argv[3]);
        }
        if (command == "PGR3_RESERVE") {
            disc_t &disc = it->second;
            // The key is registered before the holder is looked at, so a reserve that ends with
            // status 2 still leaves this node registered. Unfencing depends on this when another
            // node holds the disc: the exit status says failure, but the read-back shows the key.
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
        // The check stands before any change, so a node whose own key was removed can neither
        // become holder nor remove another key.
        if (!disc.keys.count(host_key)) {
            return {2, line("this host's key is not registered on the disc: takes nothing"), ""};
        }
        // The reservation moves to this node when it is free or held by the victim; a third node
        // keeps it. Taking from nodeC on a disc held by nodeB leaves nodeB as holder.
        if (disc.holder.empty() || disc.holder == victim) {
            disc.holder = host_key;
        }
        // With take_ignored the call still ends with status 0 while the victim's key stays, so
        // nothing but reading the keys back reveals it. Erasing a key that is not there is
        // harmless and also ends with 0.
        if (!take_ignored) {
            disc.keys.erase(victim);
        }
        return {0, "", ""};
    }

    // Builds the status text in vorl's layout. The host key is printed even when it is not among
    // the registered keys, so a status tells which key this node has as well as whether the disc
    // carries it.
    run_result_t status(const std::string &path, const disc_t &disc) const {
        std::string out = line("Status for " + path + " [PGR3 device - not multipath]") +
                          line("Host key:") + line("    [" + colon(host_key) + "]") + line("");
        if (disc.keys.empty()) {
            out += line("NO keys registered on disk.");
        } else {
            out += line("Keys registered on disk:");
            // The set yields the keys in sorted order, not in the order of registration, and this
            // node's own key carries an extra mark after the bracket.
            for (const std::string &k : disc.keys) {
                out += line("    [" + colon(k) + "]" + (k == host_key ? " - this hosts key" : ""));
            }
        }
        out += line("");
        return {0, out, ""};
    }

    // Reads or writes one node attribute. The node name is at index 4; index 7 tells a write from
    // a read, so both forms need at least eight arguments, and a write has its value at index 8.
    run_result_t crm_attribute(const std::vector<std::string> &argv) {
        if (!cluster_up) {
            return {102, "", ""};
        }
        const std::string &node = argv[4];
        if (argv[7] == "--update") {
            // Fails before the map is touched, so a failed publication leaves the known keys as
            // they were.
            if (publish_fails) {
                return {102, "", ""};
            }
            published[node] = argv[8];
            return {0, "", ""};
        }
        // A node without the attribute gives status 105, distinct from the 102 of a cluster that
        // does not answer. The agent must tell them apart: the first lets unfencing publish a key,
        // the second stops it.
        const auto it = published.find(node);
        return it == published.end() ? run_result_t{105, "", ""}
                                     : run_result_t{0, it->second + "\n", ""};
    }

    // Puts a stamp and program prefix before the text, so a reader of the output has to find its
    // words behind a prefix.
    static std::string line(const std::string &text) { return "[stamp] VORL(1): " + text + "\n"; }
    // Writes a key in pairs of digits with colons between them: "000000000000000a" becomes
    // "00:00:00:00:00:00:00:0a". The first pair gets no colon because i is 0 there.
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
            // Cluster calls are left out because their arguments have another layout, in which the
            // third from the end is no disc. An entry reads like "PGR3_TAKE /dev/sdc".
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
            // Publishing a key counts as a change here but not in registered_anything, and a take
            // or reserve counts even when it failed. The size test keeps index 7 in range for
            // shorter calls.
            return c.back() == "PGR3_TAKE" || c.back() == "PGR3_RESERVE" ||
                   (c.size() > 7 && c[7] == "--update");
        });
    }

    std::string host_key = kKeyA;
    std::map<std::string, disc_t> discs;
    std::map<std::string, std::string> published;
    // The node list has an id, a name and a state per line. nodeB is lost but still listed, which
    // is the usual condition of a node about to be fenced.
    std::string members = "1 nodeA member\n2 nodeB lost\n3 nodeC member\n";
    std::vector<std::vector<std::string>> calls;
    std::vector<int> timeouts;
    bool startable = true;
    bool take_ignored = false;
    bool cluster_up = true;
    bool publish_fails = false;
};

/// The identities of the discs: /dev/sdc comes before /dev/sdb.
class fake_identities_t final : public disc_identity_reader_t {
  public:
    // A path without an entry gives no value and fills *error, so the caller must pass a valid
    // pointer.
    std::optional<std::string> identity(const std::string &path, std::string *error) override {
        const auto it = ids.find(path);
        if (it == ids.end()) {
            *error = "no identity (WWID) in /sys/dev/block/8:99";
            return std::nullopt;
        }
        return it->second;
    }
    // The identities sort against the path names and against the order of the devices line, so a
    // test can tell identity order from either of those.
    std::map<std::string, std::string> ids{{"/dev/sdb", "naa.6001405000000002"},
                                           {"/dev/sdc", "naa.6001405000000001"}};
};

// Holds the simulated node and the text of the last run. The table tests call SetUp again for each
// row, since one fixture object serves all the rows of a test.
class ActionTest : public ::testing::Test {
  protected:
    // Restores the two discs and the published keys, but not the switches, the host key or the
    // member list. A table row that changes one of those needs it set back by the loop.
    void SetUp() override {
        // nodeB is registered on both discs and holds this one. This node is registered on both
        // and holds /dev/sdc, and nodeC is on /dev/sdc alone.
        node.discs["/dev/sdb"] = {{kKeyA, kKeyB}, kKeyB};
        node.discs["/dev/sdc"] = {{kKeyA, kKeyB, kKeyC}, kKeyA};
        node.published = {{"nodeA", kKeyA}, {"nodeB", kKeyB}, {"nodeC", kKeyC}};
    }
    /// Runs the agent with these standard input lines; the exit code.
    int agent(const std::string &input) {
        // Emptied so that a second run in the same test is judged by its own calls.
        node.calls.clear();
        const std::string all = "devices=/dev/sdb,/dev/sdc\nvorl_path=/opt/test/vorl\n" + input;
        // The stream is opened for reading only, so the cast away from const lets nothing write to
        // the string.
        FILE *in = fmemopen(const_cast<char *>(all.data()), all.size(), "r");
        char *out_buf = nullptr;
        size_t out_len = 0;
        char *err_buf = nullptr;
        size_t err_len = 0;
        FILE *out_f = open_memstream(&out_buf, &out_len);
        FILE *err_f = open_memstream(&err_buf, &err_len);
        const char *argv[] = {"fence_kvn3"};
        // An argument count of 1 means there are no options, which makes the agent take its
        // parameters from the input stream.
        const int code = run_agent(1, argv, in, out_f, err_f, &node, &identities);
        std::fclose(in);
        // A memory stream's buffer and length are final only once it is flushed or closed, so both
        // are closed before the text is copied. The buffers then belong to this function, which
        // frees them.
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

/// Off: this node's key on the first disc in order, the takes in that order, the read-back.
const std::vector<std::string> kOffCalls{"PGR3_STATUS /dev/sdc", "PGR3_TAKE /dev/sdc",
                                         "PGR3_TAKE /dev/sdb", "PGR3_STATUS /dev/sdc",
                                         "PGR3_STATUS /dev/sdb"};

TEST_F(ActionTest, OffTakesEveryDiscInIdentityOrderAndProvesTheFence) {
    EXPECT_EQ(agent("action=off\nnodename=nodeB\nport=nodeB\n"), kExitSuccess) << err;
    EXPECT_EQ(node.commands(), kOffCalls);
    const auto take = std::find_if(node.calls.begin(), node.calls.end(),
                                   [](const auto &c) { return c.back() == "PGR3_TAKE"; });
    EXPECT_EQ(*take, (std::vector<std::string>{"/opt/test/vorl", "-q", "-K", kKeyB, "-d",
                                               "/dev/sdc", "-c", "PGR3_TAKE"}));
    // From {A, B} and {A, B, C} the victim's key alone is gone. nodeC, which was not fenced, keeps
    // its registration on /dev/sdc.
    EXPECT_EQ(node.discs["/dev/sdb"].keys, (std::set<std::string>{kKeyA}));
    EXPECT_EQ(node.discs["/dev/sdc"].keys, (std::set<std::string>{kKeyA, kKeyC}));
    EXPECT_TRUE(err_has("nodeB fenced: key 000000000000000b removed from 2 disc(s)"));
    EXPECT_EQ(out, "");
    // The cluster is asked with its own bound, vorl with vorl_timeout.
    for (size_t i = 0; i < node.calls.size(); ++i) {
        EXPECT_EQ(node.timeouts[i], ends_with(node.calls[i][0], "vorl") ? 60 : 20);
    }
}

// nodeC is registered on /dev/sdc alone, yet the take goes to both discs: the calls are the same
// as for any off, and nothing turns the node on again afterwards.
TEST_F(ActionTest, RebootIsTheOffAlone) {
    EXPECT_EQ(agent("action=reboot\nport=nodeC\n"), kExitSuccess) << err;
    EXPECT_EQ(node.commands(), kOffCalls);
    EXPECT_FALSE(node.discs["/dev/sdc"].keys.count(kKeyC));
}

TEST_F(ActionTest, OffIsNeverReportedWhileAKeyOfTheVictimOrOfNoKnownNodeRemains) {
    struct row_t {
        const char *what;
        std::function<void(fake_node_t &)> arrange;
        std::vector<std::string> messages;
    };
    // In the second row nodeB's key is removed, but kKeyX stays and might be nodeB's real key, so
    // success cannot be claimed. In the third row the take of /dev/sdb fails too, because an
    // unreadable disc refuses every command.
    const row_t rows[] = {
        {"the takes leave the key",
         [](fake_node_t &n) { n.take_ignored = true; },
         {"key 000000000000000b of nodeB is still registered on /dev/sdc",
          "key 000000000000000b of nodeB is still registered on /dev/sdb"}},
        {"a key that belongs to no known node (nodeB's real key behind a stale one)",
         [](fake_node_t &n) { n.discs["/dev/sdb"].keys.insert(kKeyX); },
         {"key 00000000000000ff on /dev/sdb belongs to no known node"}},
        {"a disc that cannot be read back",
         [](fake_node_t &n) { n.discs["/dev/sdb"].readable = false; },
         {"cannot read the registered keys of /dev/sdb"}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        // SetUp does not clear this switch, and the first row's setting would otherwise spoil the
        // rows after it.
        node.take_ignored = false;
        row.arrange(node);
        EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
        for (const std::string &m : row.messages) {
            EXPECT_TRUE(err_has(m)) << err;
        }
        EXPECT_TRUE(err_has("nodeB is not fenced"));
        EXPECT_FALSE(err_has("fenced:"));
    }
}

TEST_F(ActionTest, OffSendsNothingWithoutATrustworthyKey) {
    struct row_t {
        const char *what;
        std::function<void(fake_node_t &)> arrange;
        const char *input;
        const char *message;
    };
    // Each row leaves the victim's key missing, contradicted, unverifiable or ambiguous. A key_map
    // entry does not help when the cluster cannot be asked, since nothing could then show that it
    // is stale.
    const row_t rows[] = {
        {"no key published, none in key_map", [](fake_node_t &n) { n.published.erase("nodeB"); },
         "",
         "the key of nodeB is unknown (no node attribute kvn3_key, which the node publishes when "
         "it unfences, and no key_map entry): nodeB cannot be fenced, nothing was sent"},
        {"a stale key_map entry", [](fake_node_t &) {}, "key_map=nodeB=00000000000000ff\n",
         "key_map gives nodeB key 00000000000000ff, but the cluster knows key 000000000000000b for "
         "it"},
        {"the cluster cannot be asked", [](fake_node_t &n) { n.cluster_up = false; },
         "key_map=nodeB=000000000000000b\n", "cannot list the cluster's nodes (crm_node -l)"},
        {"two nodes with one key", [](fake_node_t &n) { n.published["nodeC"] = kKeyB; }, "",
         "nodes nodeB and nodeC have one key 000000000000000b: fencing one would fence both"},
        {"a node the cluster does not know", [](fake_node_t &) {}, "port=nodeQ\n",
         "the key of nodeQ is unknown"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        node.cluster_up = true;
        row.arrange(node);
        EXPECT_EQ(agent(std::string("action=off\nport=nodeB\n") + row.input), kExitFailure);
        EXPECT_TRUE(err_has(row.message)) << err;
        // Not even a status was read: the victim's key is settled from the cluster and key_map
        // before the first disc is touched.
        EXPECT_TRUE(node.commands().empty());
        EXPECT_TRUE(node.discs["/dev/sdb"].keys.count(kKeyB));
    }
}

TEST_F(ActionTest, KeyMapAloneServesANodeThatPublishedNothing) {
    // With neither an attribute nor a place in the member list, nodeB's key comes from key_map
    // alone, and no known key contradicts it.
    node.published.erase("nodeB");
    node.members = "1 nodeA member\n3 nodeC member\n";
    EXPECT_EQ(agent("action=off\nport=nodeB\nkey_map=nodeB=000000000000000b\n"), kExitSuccess)
        << err;
    EXPECT_FALSE(node.discs["/dev/sdb"].keys.count(kKeyB));
}

TEST_F(ActionTest, AFencedNodeStopsAtTheFirstDiscItLost) {
    // The race: nodeB fenced this node on the first disc in order (/dev/sdc) just after this
    // node's own check. The take there sends nothing, and no later disc is taken.
    node.discs["/dev/sdc"].keys.erase(kKeyA);
    node.discs["/dev/sdc"].holder = kKeyB;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(
        err_has("this node's key 000000000000000a is not registered on /dev/sdc: it is "
                "fenced or was never unfenced, and fences no other node"))
        << err;
    // The missing key already shows in the status read of /dev/sdc, so no take is attempted. A
    // failed take would count as a change here.
    EXPECT_FALSE(node.changed_anything());
}

TEST_F(ActionTest, ATakeThatFailsEndsTheTakes) {
    // The third identity sorts last, so the order is /dev/sdc, /dev/sdb, /dev/sdd. The status read
    // before the takes covers the first disc alone, which is why the loss on /dev/sdb comes to
    // light only at its take.
    identities.ids["/dev/sdd"] = "naa.6001405000000003";
    node.discs["/dev/sdd"] = {{kKeyA, kKeyB}, kKeyB};
    // The middle disc in order: this node's key goes between the status read and the take.
    node.discs["/dev/sdb"].keys.erase(kKeyA);
    EXPECT_EQ(agent("action=off\nport=nodeB\ndevices=/dev/sdb,/dev/sdc,/dev/sdd\n"), kExitFailure);
    // The takes end at the failure, but the read-back still covers all three discs, /dev/sdd
    // included, so the messages describe the state of each.
    EXPECT_EQ(node.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdc", "PGR3_TAKE /dev/sdc",
                                        "PGR3_TAKE /dev/sdb", "PGR3_STATUS /dev/sdc",
                                        "PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdd"}));
    EXPECT_TRUE(
        err_has("take of /dev/sdb from key 000000000000000b failed with status 2: the "
                "discs after it are not taken"))
        << err;
    EXPECT_TRUE(
        err_has("this node's key 000000000000000a is not registered on /dev/sdb: this "
                "node was fenced itself"));
    EXPECT_TRUE(node.discs["/dev/sdd"].keys.count(kKeyB));
}

// The order of the takes needs the identity of every disc, so one that is missing stops the action
// before the first call to vorl.
TEST_F(ActionTest, OffWithoutDiscIdentitiesSendsNothing) {
    identities.ids.erase("/dev/sdb");
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(
        err_has("cannot learn the identity of /dev/sdb: no identity (WWID) in "
                "/sys/dev/block/8:99; nothing was sent"))
        << err;
    EXPECT_TRUE(node.commands().empty());
}

TEST_F(ActionTest, ANodeNeverFencesItself) {
    EXPECT_EQ(agent("action=off\nport=nodeA\n"), kExitFailure);
    EXPECT_TRUE(err_has("refusing to fence this node itself (key 000000000000000a)"));
    // One status is needed to learn this node's own key. The refusal compares keys rather than
    // names, and comes before any take.
    EXPECT_EQ(node.commands(), (std::vector<std::string>{"PGR3_STATUS /dev/sdc"}));
}

TEST_F(ActionTest, OffWhenVorlCannotStartFails) {
    node.startable = false;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("/opt/test/vorl: No such file or directory"));
}

TEST_F(ActionTest, OnPublishesTheKeyThenRegistersAndNeverTakesFromAHolder) {
    // One disc is held by nodeB and the other is empty, so the same run shows both outcomes of a
    // reserve. The attribute is erased so that the key has to be published.
    node.discs["/dev/sdb"] = {{kKeyB}, kKeyB};
    node.discs["/dev/sdc"] = {{}, ""};
    node.published.erase("nodeA");
    EXPECT_EQ(agent("action=on\nnodename=nodeA\n"), kExitSuccess) << err;
    EXPECT_EQ(node.published["nodeA"], kKeyA);
    const auto publish = std::find_if(node.calls.begin(), node.calls.end(), [](const auto &c) {
        return c.size() > 7 && c[7] == "--update";
    });
    const auto first_reserve =
        std::find_if(node.calls.begin(), node.calls.end(),
                     [](const auto &c) { return c.back() == "PGR3_RESERVE"; });
    // Both iterators point into the same vector, so comparing them compares the order of the
    // calls. If nothing was published, the first one is the end and the check fails.
    EXPECT_LT(publish, first_reserve);
    EXPECT_EQ(*first_reserve, (std::vector<std::string>{"/opt/test/vorl", "-q", "-d", "/dev/sdb",
                                                        "-c", "PGR3_RESERVE"}));
    // Unfencing goes through the discs in the order of the devices line, /dev/sdb first, and not
    // in identity order as the takes do.
    EXPECT_EQ(node.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdb", "PGR3_RESERVE /dev/sdb",
                                        "PGR3_RESERVE /dev/sdc", "PGR3_STATUS /dev/sdb",
                                        "PGR3_STATUS /dev/sdc"}));
    // The reserve of /dev/sdb ended with status 2 because nodeB holds it, and the action still
    // succeeded: what counts is that this node's key is found there afterwards.
    EXPECT_EQ(node.discs["/dev/sdb"].holder, kKeyB);
    EXPECT_EQ(node.discs["/dev/sdc"].holder, kKeyA);
    EXPECT_TRUE(node.discs["/dev/sdb"].keys.count(kKeyA));

    // Unfencing again: the published key agrees and is not written again.
    EXPECT_EQ(agent("action=on\nnodename=nodeA\n"), kExitSuccess) << err;
    EXPECT_FALSE(std::any_of(node.calls.begin(), node.calls.end(),
                             [](const auto &c) { return c.size() > 7 && c[7] == "--update"; }));
}

TEST_F(ActionTest, OnRefusesBeforeRegisteringAnything) {
    struct row_t {
        const char *what;
        std::function<void(fake_node_t &)> arrange;
        const char *input;
        const char *message;
    };
    // The rows cover a key that differs from what the cluster or key_map says, a key shared with
    // another node, and a cluster that cannot be read or written. In the third row the later
    // nodename replaces nodeA, so nodeB's published key is compared with this node's.
    const row_t rows[] = {
        {"the key file was made anew", [](fake_node_t &n) { n.host_key = kKeyX; }, "",
         "the cluster knows key 000000000000000a for nodeA (node attribute kvn3_key), but this "
         "node's /opt/ZOT/KVN-3/etc/.scsi_key holds key 00000000000000ff (the key file was made "
         "anew?): nothing was registered. When fence_kvn3 -o status -n nodeA reports OFF (the old "
         "key is on no disc), delete the attribute with crm_attribute --type nodes --node nodeA "
         "--name kvn3_key --delete and unfence again"},
        {"a stale key_map entry", [](fake_node_t &n) { n.published.erase("nodeA"); },
         "key_map=nodeA=00000000000000ff\n",
         "key_map gives nodeA key 00000000000000ff, but this node's "
         "/opt/ZOT/KVN-3/etc/.scsi_key holds key 000000000000000a: unfencing runs on the node "
         "itself; correct key_map (or remove nodeA from it); nothing was registered"},
        {"unfencing another node here", [](fake_node_t &) {}, "nodename=nodeB\n",
         "the cluster knows key 000000000000000b for nodeB"},
        {"a cloned key file",
         [](fake_node_t &n) {
             n.published.erase("nodeA");
             n.published["nodeC"] = kKeyA;
         },
         "",
         "this node's key 000000000000000a is also the key of nodeC (a copied key file?): nothing "
         "was registered"},
        {"the cluster cannot be asked", [](fake_node_t &n) { n.cluster_up = false; }, "",
         "cannot read the key the cluster knows for nodeA: crm_attribute ended with status 102"},
        {"the key cannot be published",
         [](fake_node_t &n) {
             n.published.erase("nodeA");
             n.publish_fails = true;
         },
         "",
         "cannot publish the key 000000000000000a of nodeA (node attribute kvn3_key); nothing "
         "was registered"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        node.host_key = kKeyA;
        node.cluster_up = true;
        // Emptied so that any registration would show, even one that the list of calls did not.
        node.discs["/dev/sdb"] = {{}, ""};
        row.arrange(node);
        // Copied after the row's own changes, which edit the published keys themselves; an earlier
        // copy would differ for that reason alone.
        const std::map<std::string, std::string> published_before = node.published;
        EXPECT_EQ(agent(std::string("action=on\nnodename=nodeA\n") + row.input), kExitFailure);
        EXPECT_TRUE(err_has(row.message)) << err;
        // The wider changed_anything would not fit here: in the last row the agent does try to
        // publish, and that attempt counts as a change.
        EXPECT_FALSE(node.registered_anything());
        EXPECT_EQ(node.published, published_before);
        EXPECT_TRUE(node.discs["/dev/sdb"].keys.empty());
    }
}

TEST_F(ActionTest, StatusIsOffOnlyWithTheKeyOnNoDisc) {
    struct row_t {
        const char *what;
        std::function<void(fake_node_t &)> arrange;
        int code;
        const char *out;
    };
    // One remaining registration is enough for ON, since the node can still write to that disc.
    // OFF needs every disc read, nodeB's key on none of them, and no key without an owner, as such
    // a key could be nodeB's.
    const row_t rows[] = {
        {"on every disc", [](fake_node_t &) {}, kExitSuccess, "Status: ON\n"},
        {"on one disc only", [](fake_node_t &n) { n.discs["/dev/sdb"].keys.erase(kKeyB); },
         kExitSuccess, "Status: ON\n"},
        {"on no disc",
         [](fake_node_t &n) {
             n.discs["/dev/sdb"].keys.erase(kKeyB);
             n.discs["/dev/sdc"].keys.erase(kKeyB);
         },
         kExitOff, "Status: OFF\n"},
        {"a disc that cannot be read is an error, never OFF",
         [](fake_node_t &n) {
             n.discs["/dev/sdc"].keys.erase(kKeyB);
             n.discs["/dev/sdb"].readable = false;
         },
         kExitFailure, ""},
        {"an unknown node is an error", [](fake_node_t &n) { n.published.erase("nodeB"); },
         kExitFailure, ""},
        {"never OFF while a key of no known node remains",
         [](fake_node_t &n) {
             n.discs["/dev/sdb"].keys = {kKeyA, kKeyX};
             n.discs["/dev/sdc"].keys.erase(kKeyB);
         },
         kExitFailure, ""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        row.arrange(node);
        EXPECT_EQ(agent("action=status\nport=nodeB\n"), row.code) << err;
        // An error prints no status line at all, so it cannot be mistaken for an answer.
        EXPECT_EQ(out, row.out);
        EXPECT_FALSE(node.changed_anything());
    }
}

TEST_F(ActionTest, MonitorReadsEveryDisc) {
    EXPECT_EQ(agent("action=monitor\n"), kExitSuccess) << err;
    EXPECT_EQ(node.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc"}));
    node.discs["/dev/sdb"].readable = false;
    // One unreadable disc out of two is enough to fail the monitor.
    EXPECT_EQ(agent("action=monitor\n"), kExitFailure);
}

TEST_F(ActionTest, ListNamesTheClusterNodesAndThoseOfKeyMap) {
    EXPECT_EQ(agent("action=list\nkey_map=nodeD=000000000000000d,nodeA=000000000000000a\n"),
              kExitSuccess)
        << err;
    // nodeA is in both sources and appears once. The lost nodeB is listed too, and nodeD comes
    // from key_map alone.
    EXPECT_EQ(out, "nodeA\nnodeB\nnodeC\nnodeD\n");
    EXPECT_TRUE(node.commands().empty());
    node.cluster_up = false;
    EXPECT_EQ(agent("action=list\n"), kExitFailure);
    // When the cluster cannot be asked, the list fails with nothing printed, rather than giving a
    // partial answer.
    EXPECT_EQ(out, "");
}

TEST_F(ActionTest, MissingOrWrongParametersFailBeforeAnyCall) {
    struct row_t {
        const char *input;
        const char *error;
    };
    // The fourth row's bad line is number 4 because the two standard lines and the action come
    // before it. In the third row "12" is too short for a key.
    const row_t rows[] = {
        {"action=off\n", "no node given (parameter plug, port or nodename)"},
        {"action=off\nport=nodeB\ndevices=\n", "no shared disc given (parameter devices)"},
        {"action=on\nport=nodeB\nkey_map=nodeB=12\n",
         "key_map entry \"nodeB=12\" has no valid key"},
        {"action=off\nnodeB\n", "standard input line 4 is not name=value: \"nodeB\""},
        {"action=fry\n", "unknown action \"fry\""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(agent(row.input), kExitFailure);
        EXPECT_TRUE(err_has(row.error)) << err;
        // This covers the cluster tools as well as vorl: the parameters are checked before
        // anything is run.
        EXPECT_TRUE(node.calls.empty());
    }
}

TEST_F(ActionTest, UnknownParametersAreLoggedAndIgnored) {
    EXPECT_EQ(agent("action=list\nmethod=cycle\n"), kExitSuccess);
    EXPECT_TRUE(err_has("ignoring unknown parameter \"method\""));
}

TEST_F(ActionTest, ValidateAllChecksEverythingAndRunsNothing) {
    // /bin/true stands in as a program that exists and can be executed, which is what the check of
    // vorl_path asks for.
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/bin/true\n"), kExitSuccess) << err;
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/nonexistent/vorl\n"), kExitFailure);
    EXPECT_TRUE(err_has("vorl_path /nonexistent/vorl is not an executable program"));
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/bin/true\nkey_map=x\n"), kExitFailure);
    EXPECT_TRUE(node.calls.empty());
}

TEST_F(ActionTest, MetadataNeedsNoOtherParameter) {
    EXPECT_EQ(agent("action=metadata\ndevices=\nkey_map=\n"), kExitSuccess);
    // Searching backwards from position 0 can match at the very start only, so this checks that
    // the output begins with the XML declaration.
    EXPECT_EQ(out.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(node.calls.empty());
}

TEST(MainTest, CommandLineFormRunsWithoutReadingStandardInput) {
    fake_node_t node;
    // With no cluster members, the listed name can come only from the -k option, which shows that
    // the command line was parsed.
    node.members = "";
    fake_identities_t identities;
    const char *argv[] = {"fence_kvn3", "-o", "list", "-k", "n1=0000000000000001"};
    char *out_buf = nullptr;
    size_t out_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    // A closed input would fail any read.
    EXPECT_EQ(run_agent(5, argv, nullptr, out, stderr, &node, &identities), kExitSuccess);
    std::fclose(out);
    EXPECT_EQ(std::string(out_buf, out_len), "n1\n");
    std::free(out_buf);
}

}  // namespace
}  // namespace fence
