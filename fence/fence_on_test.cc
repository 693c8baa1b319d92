// Unfencing (on): the key published, then registered, never taken from a holder; and every reason
// to refuse before anything is registered.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fence_action_fixture.h"

namespace fence {
namespace {

// Runs the agent's on action against the fixture's simulated node and checks what was published,
// what was registered and in which order. The node's own key is compared with what the cluster and
// key_map say, published if the cluster has none, registered disc by disc with PGR3_RESERVE, and
// read back. Publishing has to come first: a node registered under a key the cluster does not know
// could not be fenced by the others. A refusal must leave both the discs and the published keys as
// they were.
TEST_F(ActionTest, OnPublishesTheKeyThenRegistersAndNeverTakesFromAHolder) {
    // The two discs cover both cases: /dev/sdb is already held by nodeB, while /dev/sdc has no key
    // and no holder.
    node.discs["/dev/sdb"] = {{kKeyB}, kKeyB};
    node.discs["/dev/sdc"] = {{}, ""};
    node.published.erase("nodeA");
    EXPECT_EQ(agent("action=on\nnodename=nodeA\n"), kExitSuccess) << err;
    EXPECT_EQ(node.published["nodeA"], kKeyA);
    // The write of the attribute is told from the reads by --update at index 7. The size check
    // comes first because other calls can be shorter.
    const auto publish = std::find_if(node.calls.begin(), node.calls.end(), [](const auto &c) {
        return c.size() > 7 && c[7] == "--update";
    });
    const auto first_reserve =
        std::find_if(node.calls.begin(), node.calls.end(),
                     [](const auto &c) { return c.back() == "PGR3_RESERVE"; });
    // Both iterators point into node.calls, so this compares positions. Had nothing been
    // published, publish would be end() and the check would fail.
    EXPECT_LT(publish, first_reserve);
    EXPECT_EQ(*first_reserve, (std::vector<std::string>{"/opt/test/vorl", "-q", "-d", "/dev/sdb",
                                                        "-c", "PGR3_RESERVE"}));
    EXPECT_EQ(node.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdb", "PGR3_RESERVE /dev/sdb",
                                        "PGR3_RESERVE /dev/sdc", "PGR3_STATUS /dev/sdb",
                                        "PGR3_STATUS /dev/sdc"}));
    // Registering on a held disc adds this node's key and leaves the holder alone; on the free
    // disc this node becomes the holder.
    EXPECT_EQ(node.discs["/dev/sdb"].holder, kKeyB);
    EXPECT_EQ(node.discs["/dev/sdc"].holder, kKeyA);
    EXPECT_TRUE(node.discs["/dev/sdb"].keys.count(kKeyA));

    // Unfencing again: the published key agrees and is not written again.
    EXPECT_EQ(agent("action=on\nnodename=nodeA\n"), kExitSuccess) << err;
    // node.calls must hold the second run alone here, since the first run did contain an --update.
    EXPECT_FALSE(std::any_of(node.calls.begin(), node.calls.end(),
                             [](const auto &c) { return c.size() > 7 && c[7] == "--update"; }));
}

TEST_F(ActionTest, OnRefusesBeforeRegisteringAnything) {
    using row_t = refused_action_row_t;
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
             // With nothing published for nodeA there is no mismatch to report first, so the run
             // gets as far as the comparison with other nodes' keys.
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
             // A published key that agrees is not written again, so it has to be removed for the
             // failing write to be tried at all.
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
        // The disc starts empty, so that any registration would show in the last check of the
        // loop.
        node.discs["/dev/sdb"] = {{}, ""};
        row.arrange(node);
        // Copied after arrange, because several rows change the published keys themselves.
        const std::map<std::string, std::string> published_before = node.published;
        EXPECT_EQ(agent(std::string("action=on\nnodename=nodeA\n") + row.input), kExitFailure);
        EXPECT_TRUE(err_has(row.message)) << err;
        EXPECT_FALSE(node.registered_anything());
        EXPECT_EQ(node.published, published_before);
        EXPECT_TRUE(node.discs["/dev/sdb"].keys.empty());
    }
}

}  // namespace
}  // namespace fence
