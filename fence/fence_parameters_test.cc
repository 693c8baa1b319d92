// The agent's parameters: missing, wrong or unknown ones, validate-all, metadata, and the command
// line form.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fence_action_fixture.h"

namespace fence {
namespace {

TEST_F(ActionTest, MissingOrWrongParametersFailBeforeAnyCall) {
    struct row_t {
        const char *input;
        const char *error;
    };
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
        EXPECT_TRUE(node.calls.empty());
    }
}

TEST_F(ActionTest, UnknownParametersAreLoggedAndIgnored) {
    EXPECT_EQ(agent("action=list\nmethod=cycle\n"), kExitSuccess);
    EXPECT_TRUE(err_has("ignoring unknown parameter \"method\""));
}

TEST_F(ActionTest, ValidateAllChecksEverythingAndRunsNothing) {
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/bin/true\n"), kExitSuccess) << err;
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/nonexistent/vorl\n"), kExitFailure);
    EXPECT_TRUE(err_has("vorl_path /nonexistent/vorl is not an executable program"));
    // The path is good here, so the failure comes from key_map alone: "x" is no node=key pair.
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/bin/true\nkey_map=x\n"), kExitFailure);
    EXPECT_TRUE(node.calls.empty());
}

TEST_F(ActionTest, MetadataNeedsNoOtherParameter) {
    EXPECT_EQ(agent("action=metadata\ndevices=\nkey_map=\n"), kExitSuccess);
    // rfind with position 0 can match at the very start and nowhere else, so nothing may be
    // printed ahead of the XML declaration.
    EXPECT_EQ(out.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(node.calls.empty());
}

TEST(MainTest, CommandLineFormRunsWithoutReadingStandardInput) {
    fake_node_t node;
    // With no cluster members, the n1 in the output can come from the -k option alone.
    node.members = "";
    fake_identities_t identities;
    const char *argv[] = {"fence_kvn3", "-o", "list", "-k", "n1=0000000000000001"};
    char *out_buf = nullptr;
    size_t out_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    // A closed input would fail any read.
    EXPECT_EQ(run_agent(5, argv, nullptr, out, stderr, &node, &identities), kExitSuccess);
    // The stream must be closed before out_buf and out_len are read, because open_memstream brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    EXPECT_EQ(std::string(out_buf, out_len), "n1\n");
    std::free(out_buf);
}

}  // namespace
}  // namespace fence
