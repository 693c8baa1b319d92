// The read-only actions: status, monitor and list.
#include <functional>
#include <string>
#include <vector>

#include "fence_action_fixture.h"

namespace fence {
namespace {

// Runs the actions that look without changing anything, against a fake node whose discs, published
// keys or cluster state are altered first. Exit code and printed text are checked together: ON and
// OFF have a code each, and where no answer can be given the run fails and prints nothing to out.
TEST_F(ActionTest, StatusIsOffOnlyWithTheKeyOnNoDisc) {
    struct row_t {
        const char *what;
        std::function<void(fake_node_t &)> arrange;
        int code;
        const char *out;
    };
    // The fixture starts with nodeB's key on both discs, as the first row shows by altering
    // nothing. One disc with the key is enough for ON.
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
             // No readable disc shows the key now, but /dev/sdb may still hold it, so OFF would be
             // a guess.
             n.discs["/dev/sdb"].readable = false;
         },
         kExitFailure, ""},
        {"an unknown node is an error", [](fake_node_t &n) { n.published.erase("nodeB"); },
         kExitFailure, ""},
        {"never OFF while a key of no known node remains",
         [](fake_node_t &n) {
             // kKeyX could be a key that nodeB really uses, the same doubt that fence_problems
             // raises.
             n.discs["/dev/sdb"].keys = {kKeyA, kKeyX};
             n.discs["/dev/sdc"].keys.erase(kKeyB);
         },
         kExitFailure, ""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        // The fixture is set up afresh for each row; otherwise the keys erased by one row would be
        // missing in the next.
        SetUp();
        row.arrange(node);
        EXPECT_EQ(agent("action=status\nport=nodeB\n"), row.code) << err;
        EXPECT_EQ(out, row.out);
        EXPECT_FALSE(node.changed_anything());
    }
}

TEST_F(ActionTest, MonitorReadsEveryDisc) {
    EXPECT_EQ(agent("action=monitor\n"), kExitSuccess) << err;
    EXPECT_EQ(node.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc"}));
    // /dev/sdc can still be read, yet one unreadable disc fails the whole action.
    node.discs["/dev/sdb"].readable = false;
    EXPECT_EQ(agent("action=monitor\n"), kExitFailure);
}

TEST_F(ActionTest, ListNamesTheClusterNodesAndThoseOfKeyMap) {
    // nodeA is known to the cluster and to key_map but is listed once; nodeD comes from key_map
    // alone.
    EXPECT_EQ(agent("action=list\nkey_map=nodeD=000000000000000d,nodeA=000000000000000a\n"),
              kExitSuccess)
        << err;
    EXPECT_EQ(out, "nodeA\nnodeB\nnodeC\nnodeD\n");
    // Listing asks nothing of the discs.
    EXPECT_TRUE(node.commands().empty());
    node.cluster_up = false;
    EXPECT_EQ(agent("action=list\n"), kExitFailure);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace fence
