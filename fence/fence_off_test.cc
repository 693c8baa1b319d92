// Fencing a node (off, reboot): the takes in identity order, the proof read back, and every
// reason to send nothing or to report no fence.
#include <algorithm>
#include <string>
#include <vector>

#include "fence_action_fixture.h"

namespace fence {
namespace {

/// Off: this node's key on the first disc in order, the takes in that order, the read-back.
const std::vector<std::string> kOffCalls{"PGR3_STATUS /dev/sdc", "PGR3_TAKE /dev/sdc",
                                         "PGR3_TAKE /dev/sdb", "PGR3_STATUS /dev/sdc",
                                         "PGR3_STATUS /dev/sdb"};

// Runs the agent's off and reboot actions against the fixture's simulated node, then compares the
// exit status, the messages, the vorl commands and the keys left on the discs. A fence goes
// through a status read of the first disc, one take per disc in identity order, and a read-back of
// the discs, which alone decides whether success is reported. Tests change the shared node and
// identities before they call agent. The table tests call SetUp before each row, so that one row's
// changes do not reach the next.
TEST_F(ActionTest, OffTakesEveryDiscInIdentityOrderAndProvesTheFence) {
    EXPECT_EQ(agent("action=off\nnodename=nodeB\nport=nodeB\n"), kExitSuccess) << err;
    EXPECT_EQ(node.commands(), kOffCalls);
    // The first take is found by its last argument and compared whole: the victim's key follows
    // -K, and the disc is /dev/sdc because its identity sorts ahead of that of /dev/sdb.
    const auto take = std::find_if(node.calls.begin(), node.calls.end(),
                                   [](const auto &c) { return c.back() == "PGR3_TAKE"; });
    EXPECT_EQ(*take, (std::vector<std::string>{"/opt/test/vorl", "-q", "-K", kKeyB, "-d",
                                               "/dev/sdc", "-c", "PGR3_TAKE"}));
    // Only the victim's key goes. On /dev/sdc the key of nodeC, which is not being fenced, stays
    // beside this node's own.
    EXPECT_EQ(node.discs["/dev/sdb"].keys, (std::set<std::string>{kKeyA}));
    EXPECT_EQ(node.discs["/dev/sdc"].keys, (std::set<std::string>{kKeyA, kKeyC}));
    EXPECT_TRUE(err_has("nodeB fenced: key 000000000000000b removed from 2 disc(s)"));
    EXPECT_EQ(out, "");
    // The cluster is asked with its own bound, vorl with vorl_timeout.
    for (size_t i = 0; i < node.calls.size(); ++i) {
        // calls and timeouts are matched by index. The input sets no vorl_timeout, so vorl runs
        // with the default of 60 seconds, and any other program must get 20.
        EXPECT_EQ(node.timeouts[i], ends_with(node.calls[i][0], "vorl") ? 60 : 20);
    }
}

TEST_F(ActionTest, RebootIsTheOffAlone) {
    EXPECT_EQ(agent("action=reboot\nport=nodeC\n"), kExitSuccess) << err;
    // The same list as for nodeB: the order follows the discs, not the victim. No PGR3_RESERVE
    // comes after the read-back, so a reboot does not unfence the node again.
    EXPECT_EQ(node.commands(), kOffCalls);
    EXPECT_FALSE(node.discs["/dev/sdc"].keys.count(kKeyC));
}

TEST_F(ActionTest, OffIsNeverReportedWhileAKeyOfTheVictimOrOfNoKnownNodeRemains) {
    struct row_t {
        const char *what;
        std::function<void(fake_node_t &)> arrange;
        std::vector<std::string> messages;
    };
    // In the second row the take of nodeB's key works, yet the off still fails: the unknown key
    // could be the one nodeB really uses, so its access is not proved gone.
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
        // GoogleTest calls SetUp once per test, not once per row, so the loop calls it again. The
        // next line clears the flag that the first row sets.
        SetUp();
        node.take_ignored = false;
        row.arrange(node);
        EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
        for (const std::string &m : row.messages) {
            EXPECT_TRUE(err_has(m)) << err;
        }
        EXPECT_TRUE(err_has("nodeB is not fenced"));
        // The colon tells the success line "nodeB fenced: key ..." from "nodeB is not fenced",
        // which has to be there.
        EXPECT_FALSE(err_has("fenced:"));
    }
}

TEST_F(ActionTest, OffSendsNothingWithoutATrustworthyKey) {
    using row_t = refused_action_row_t;
    // The third row gives a correct key_map entry and is still refused: key_map can supply a key,
    // but it does not replace the cluster's list of nodes, which is needed to rule out a shared
    // key.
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
        // The row's input comes last, and a later line replaces an earlier one, so port=nodeQ in
        // the last row overrides port=nodeB.
        EXPECT_EQ(agent(std::string("action=off\nport=nodeB\n") + row.input), kExitFailure);
        EXPECT_TRUE(err_has(row.message)) << err;
        // Not even a status read may have been sent: the key is settled before the first disc is
        // touched.
        EXPECT_TRUE(node.commands().empty());
        EXPECT_TRUE(node.discs["/dev/sdb"].keys.count(kKeyB));
    }
}

TEST_F(ActionTest, KeyMapAloneServesANodeThatPublishedNothing) {
    node.published.erase("nodeB");
    // nodeB is missing from the member list as well as from the published keys, so key_map is the
    // only source of its key.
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
    EXPECT_FALSE(node.changed_anything());
}

TEST_F(ActionTest, ATakeThatFailsEndsTheTakes) {
    // The new identity sorts after the other two, which makes the order /dev/sdc, /dev/sdb,
    // /dev/sdd and puts the failing disc in the middle.
    identities.ids["/dev/sdd"] = "naa.6001405000000003";
    node.discs["/dev/sdd"] = {{kKeyA, kKeyB}, kKeyB};
    // The middle disc in order: this node's key goes between the status read and the take.
    node.discs["/dev/sdb"].keys.erase(kKeyA);
    EXPECT_EQ(agent("action=off\nport=nodeB\ndevices=/dev/sdb,/dev/sdc,/dev/sdd\n"), kExitFailure);
    // There is no take of /dev/sdd, but the read-back still covers all three discs, so the
    // messages can tell the state of each.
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

TEST_F(ActionTest, OffWithoutDiscIdentitiesSendsNothing) {
    // With one identity missing, the order of the takes cannot be worked out, so /dev/sdc, whose
    // identity is known, gets no command either.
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
    // The refusal comes after the status read of the first disc and before any take.
    EXPECT_EQ(node.commands(), (std::vector<std::string>{"PGR3_STATUS /dev/sdc"}));
}

TEST_F(ActionTest, OffWhenVorlCannotStartFails) {
    // A vorl that never ran proves nothing about the keys, so the start error must end in a
    // failure exit.
    node.startable = false;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("/opt/test/vorl: No such file or directory"));
}

}  // namespace
}  // namespace fence
