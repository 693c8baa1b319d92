// The agent's decisions on keys: whose key is which, and when a fence is proven.
#include "fence_proof.h"

#include <gtest/gtest.h>

namespace fence {
namespace {

// Calls merge_keys and fence_problems with keys written out by hand; no fake is needed because
// both work on their arguments alone. In the fence cases nodeA does the fencing, nodeB is the
// victim and nodeC a bystander, while kX is the key of no known node. The problem lines are
// compared as whole strings and in order, so a change of their wording or sequence has to be made
// here as well.
constexpr const char *kA = "000000000000000a";
constexpr const char *kB = "000000000000000b";
constexpr const char *kC = "000000000000000c";
constexpr const char *kX = "00000000000000ff";

// The four nodes cover the cases without conflict: published alone, mapped alone, both and equal,
// and neither. nodeD has no key and is left out, which makes three keys from four nodes.
TEST(MergeKeys, PublishedKeysWithKeyMapOverThem) {
    std::vector<std::string> problems;
    const auto keys = merge_keys({{"nodeA", kA, std::nullopt},
                                  {"nodeB", std::nullopt, kB},
                                  {"nodeC", kC, kC},
                                  {"nodeD", std::nullopt, std::nullopt}},
                                 &problems);
    // The assertions end the test here on a failure, because the lines below dereference `keys`
    // and index into it.
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 3u);
    EXPECT_EQ((*keys)[0].node + "=" + (*keys)[0].key, std::string("nodeA=") + kA);
    EXPECT_EQ((*keys)[1].node + "=" + (*keys)[1].key, std::string("nodeB=") + kB);
    EXPECT_EQ((*keys)[2].node + "=" + (*keys)[2].key, std::string("nodeC=") + kC);
    EXPECT_TRUE(problems.empty());
}

TEST(MergeKeys, AStaleMapEntryIsRefused) {
    std::vector<std::string> problems;
    // nodeA is in order, yet the conflict of nodeB alone is enough to give no keys at all.
    EXPECT_FALSE(merge_keys({{"nodeA", kA, std::nullopt}, {"nodeB", kB, kX}}, &problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0],
              "key_map gives nodeB key 00000000000000ff, but the cluster knows key "
              "000000000000000b for it (node attribute kvn3_key, published by nodeB when it "
              "unfenced): correct key_map or remove nodeB from it");
}

TEST(FenceProof, OnlyKeysOfNodesNotFencedMayRemain) {
    const std::vector<node_key_t> known{{"nodeA", kA}, {"nodeB", kB}, {"nodeC", kC}};
    struct row_t {
        const char *what;
        std::vector<disc_keys_t> discs;
        std::vector<std::string> problems;
    };
    const std::string unknown_x =
        " belongs to no known node (node attribute kvn3_key or key_map): it may be nodeB's, so "
        "nodeB is not reported fenced";
    // An empty list of keys stands for a disc that was read and holds none, std::nullopt for one
    // that could not be read; the first adds no problem and the second does. In the lost race kB
    // is there and kA is not, so one disc gives two lines, the victim's first.
    const row_t rows[] = {
        {"fenced, this node and a third node remain",
         {{"/dev/sdb", {{kA, kC}}}, {"/dev/sdc", {{kA}}}},
         {}},
        {"fenced, a disc with no key at all", {{"/dev/sdb", {{}}}}, {}},
        {"the victim's key remains",
         {{"/dev/sdb", {{kA}}}, {"/dev/sdc", {{kA, kB}}}},
         {"key 000000000000000b of nodeB is still registered on /dev/sdc"}},
        {"this node lost the race for a disc",
         {{"/dev/sdb", {{kB}}}},
         {"key 000000000000000b of nodeB is still registered on /dev/sdb",
          "this node's key 000000000000000a is not registered on /dev/sdb: this node was fenced "
          "itself, and fences no other node"}},
        {"a key of no known node (the victim's real key behind a stale one?)",
         {{"/dev/sdb", {{kA, kX}}}},
         {"key 00000000000000ff on /dev/sdb" + unknown_x}},
        {"a disc that cannot be read",
         {{"/dev/sdb", {{kA}}}, {"/dev/sdc", std::nullopt}},
         {"cannot read the registered keys of /dev/sdc"}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        // kB is both the victim's key in this call and nodeB's key in `known`; kA is the own key.
        EXPECT_EQ(fence_problems("nodeB", kB, kA, known, row.discs), row.problems);
    }
}

}  // namespace
}  // namespace fence
