// The cluster's tools as the agent calls them and reads their answers.
#include "fence_cluster.h"

#include <gtest/gtest.h>

namespace fence {
namespace {

// Checks the argument vectors word for word and the reading of the tools' answers, without running
// either tool. Each run_result_t is written by hand as status, output and failure text, then
// passed to read_published_key; parse_members gets plain strings.
TEST(ClusterCalls, ArgumentVectors) {
    EXPECT_EQ(key_query_argv("nodeB"),
              (std::vector<std::string>{"/usr/sbin/crm_attribute", "--type", "nodes", "--node",
                                        "nodeB", "--name", "kvn3_key", "--query", "--quiet"}));
    EXPECT_EQ(
        key_publish_argv("nodeB", "0123456789abcdef"),
        (std::vector<std::string>{"/usr/sbin/crm_attribute", "--type", "nodes", "--node", "nodeB",
                                  "--name", "kvn3_key", "--update", "0123456789abcdef"}));
    EXPECT_EQ(members_argv(), (std::vector<std::string>{"/usr/sbin/crm_node", "-l"}));
}

TEST(ClusterAnswers, PublishedKey) {
    struct row_t {
        run_result_t result;
        published_state_t state;
        const char *text;
    };
    // Exit status 0 alone leads to three states here: a valid key, no key for a blank line, and an
    // error for text that is not a key. Status 105 means none, while 102 and -1 are errors with
    // different sources for their text.
    const row_t rows[] = {
        {{0, "0123456789ABCDEF\n", ""}, published_state_t::key, "0123456789abcdef"},
        {{0, "01:23:45:67:89:ab:cd:ef\n", ""}, published_state_t::key, "0123456789abcdef"},
        {{105, "", ""}, published_state_t::none, ""},
        {{0, "\n", ""}, published_state_t::none, ""},
        {{0, "0000000000000000\n", ""},
         published_state_t::error,
         "node attribute kvn3_key holds \"0000000000000000\", not a key"},
        {{0, "nodeB\n", ""},
         published_state_t::error,
         "node attribute kvn3_key holds \"nodeB\", not a key"},
        {{102, "", ""}, published_state_t::error, "crm_attribute ended with status 102"},
        {{-1, "", "/usr/sbin/crm_attribute: No such file or directory"},
         published_state_t::error,
         "/usr/sbin/crm_attribute: No such file or directory"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.result.output + "/" + std::to_string(row.result.status));
        const published_key_t p = read_published_key(row.result);
        EXPECT_EQ(p.state, row.state);
        EXPECT_EQ(p.text, row.text);
    }
}

TEST(ClusterAnswers, Members) {
    EXPECT_EQ(parse_members("1 nodeA member\n2 nodeB lost\n"),
              (std::optional<std::vector<std::string>>{{"nodeA", "nodeB"}}));
    // Tabs and repeated blanks separate fields, the empty line is skipped, and the "(null)" peer
    // is left out, so one name remains of two entries.
    EXPECT_EQ(parse_members("  1\tnodeA  member\n\n3 (null) member\n"),
              (std::optional<std::vector<std::string>>{{"nodeA"}}));
    // Empty output gives an empty list, which is distinct from the nullopt of a malformed line.
    EXPECT_EQ(parse_members(""),
              std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    // The good first line does not save the result: "2" has no name field, so nodeA is dropped
    // with it.
    EXPECT_FALSE(parse_members("1 nodeA member\n2\n"));
    EXPECT_FALSE(parse_members("error\n"));
}

}  // namespace
}  // namespace fence
