// Reading the agent's parameters from standard input and from the command line.
#include "fence_options.h"

#include <gtest/gtest.h>

namespace fence {
namespace {

// Feeds text and argument lists to the two readers and checks the resulting fields, or the exact
// message when the input is bad. Every case starts from a fresh fence_options_t, because the
// readers change only what the input names and a value left from an earlier case could hide a
// failure. The command-line tests go through read_args, which supplies the program name. Splitting
// the disc list is tested by itself at the end.
TEST(StdinParameters, ReadsWhatTheFencerPasses) {
    fence_options_t o;
    std::string error;
    // ASSERT rather than EXPECT: after a failed read the field checks below would only add noise.
    ASSERT_TRUE(
        read_stdin_parameters("action=off\n"
                              "nodename=nodeB\n"
                              "port=nodeB\n"
                              "devices=/dev/sdb,/dev/sdc\n"
                              "key_map=nodeA=0123456789abcdef,nodeB=fedcba9876543210\n"
                              "vorl_path=/usr/local/bin/vorl\n"
                              "vorl_timeout=7\n",
                              &o, &error))
        << error;
    EXPECT_EQ(o.action, action_t::off);
    EXPECT_EQ(o.nodename, "nodeB");
    // port and nodename are stored side by side, though they name the same node here; the choice
    // between them is left to target_node.
    EXPECT_EQ(o.port, "nodeB");
    EXPECT_EQ(o.devices, "/dev/sdb,/dev/sdc");
    // The value has equals signs and commas of its own. Only the first equals sign of the line
    // separates, and key_map is stored without being taken apart.
    EXPECT_EQ(o.key_map, "nodeA=0123456789abcdef,nodeB=fedcba9876543210");
    EXPECT_EQ(o.vorl_path, "/usr/local/bin/vorl");
    EXPECT_EQ(o.vorl_timeout, 7);
    EXPECT_TRUE(o.ignored.empty());
}

TEST(StdinParameters, TargetIsPlugThenPortThenNodename) {
    struct row_t {
        const char *input;
        const char *target;
    };
    // The second and third rows hold the same two lines in opposite order and give the same
    // target: rank decides, not position. The last row names no node and gives an empty target.
    const row_t rows[] = {
        {"nodename=a\n", "a"},         {"nodename=a\nport=b\n", "b"},
        {"port=b\nnodename=a\n", "b"}, {"nodename=a\nport=b\nplug=c\n", "c"},
        {"plug=c\nport=b\n", "c"},     {"action=list\n", ""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.input);
        fence_options_t o;
        std::string error;
        ASSERT_TRUE(read_stdin_parameters(row.input, &o, &error)) << error;
        EXPECT_EQ(target_node(o), row.target);
    }
}

TEST(StdinParameters, ToleratesLayoutAndKeepsValuesWhole) {
    fence_options_t o;
    std::string error;
    // The input mixes CR LF and LF endings, a comment, a blank line, spaces around the name and
    // the value, and a last line without a newline.
    ASSERT_TRUE(
        read_stdin_parameters("# from the fencer\r\n"
                              "\n"
                              "  action = status\r\n"
                              "option=monitor\n"  // older name of action; later wins
                              "key_map=n1=0x0123456789ABCDEF n2=01:23:45:67:89:ab:cd:e0\n"
                              "devices=/dev/disk/by-id/wwn-0x5000=1",
                              &o, &error))
        << error;
    EXPECT_EQ(o.action, action_t::monitor);
    // Trimming works on the ends alone, so the space between the two entries, the colons and the
    // letter case all survive.
    EXPECT_EQ(o.key_map, "n1=0x0123456789ABCDEF n2=01:23:45:67:89:ab:cd:e0");
    // The second equals sign belongs to the value.
    EXPECT_EQ(o.devices, "/dev/disk/by-id/wwn-0x5000=1");
}

TEST(StdinParameters, UnknownParametersAreKeptAsIgnored) {
    fence_options_t o;
    std::string error;
    ASSERT_TRUE(
        read_stdin_parameters("action=monitor\nstonith-timeout=60\nmeta_x=1\n", &o, &error));
    // The names keep their dashes and their order of arrival. Known parameters such as action are
    // not in the list.
    EXPECT_EQ(o.ignored, (std::vector<std::string>{"stonith-timeout", "meta_x"}));
}

TEST(StdinParameters, BadLinesAreNamed) {
    struct row_t {
        const char *input;
        const char *error;
    };
    // The first row shows that a good line before the bad one is counted. An empty name is a
    // malformed line, but "action=" is well formed and fails only when the empty word is looked
    // up.
    const row_t rows[] = {
        {"action=off\nnodeB\n", "standard input line 2 is not name=value: \"nodeB\""},
        {"=off\n", "standard input line 1 is not name=value: \"=off\""},
        {"action=shutdown\n", "standard input line 1: unknown action \"shutdown\""},
        {"action=\n", "standard input line 1: unknown action \"\""},
        {"vorl_path=vorl\n",
         "standard input line 1: vorl_path must be an absolute path, not \"vorl\""},
        {"vorl_timeout=0\n",
         "standard input line 1: vorl_timeout must be a positive number of seconds, not \"0\""},
        {"vorl_timeout=5s\n",
         "standard input line 1: vorl_timeout must be a positive number of seconds, not \"5s\""},
        {"verbose=maybe\n", "standard input line 1: verbose must be a truth value, not \"maybe\""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.input);
        fence_options_t o;
        std::string error;
        EXPECT_FALSE(read_stdin_parameters(row.input, &o, &error));
        // The whole message is compared, so a change of wording in fence_options.cc has to be made
        // here too.
        EXPECT_EQ(error, row.error);
    }
}

TEST(StdinParameters, EveryActionAndAliasIsKnown) {
    // Repeats the table of accepted words in fence_options.cc. A word added there is not tested
    // until it gets a row here.
    const std::pair<const char *, action_t> rows[] = {
        {"on", action_t::on},
        {"off", action_t::off},
        {"reboot", action_t::reboot},
        {"status", action_t::status},
        {"monitor", action_t::monitor},
        {"list", action_t::list},
        {"metadata", action_t::metadata},
        {"meta-data", action_t::metadata},
        {"validate-all", action_t::validate_all},
        {"enable", action_t::on},
        {"disable", action_t::off},
    };
    for (const auto &[word, action] : rows) {
        SCOPED_TRACE(word);
        EXPECT_EQ(action_from_name(word), std::optional<action_t>(action));
    }
    // The match is exact: capitals are refused, and "list-status" is not accepted for beginning
    // with "list".
    EXPECT_FALSE(action_from_name("OFF"));
    EXPECT_FALSE(action_from_name("list-status"));
}

// Takes args by value because the program name is inserted into it. The reader starts at index 1,
// so without that entry the first real argument would be skipped.
bool read_args(std::vector<const char *> args, fence_options_t *o, std::string *error) {
    args.insert(args.begin(), "fence_kvn3");
    return read_command_line(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(CommandLine, ShortAndLongFormsSetTheSameParameters) {
    // Each form must give the same result: short options, long ones with an equals sign, long ones
    // with a separate value, and both spellings of key_map. The last two forms name the node by
    // port and by nodename.
    const std::vector<std::vector<const char *>> forms = {
        {"-o", "off", "-n", "nodeB", "-d", "/dev/sdb,/dev/sdc", "-k", "nodeB=0123456789abcdef"},
        {"--action=off", "--plug=nodeB", "--devices=/dev/sdb,/dev/sdc",
         "--key-map=nodeB=0123456789abcdef"},
        {"--action", "off", "--plug", "nodeB", "--devices", "/dev/sdb,/dev/sdc", "--key_map",
         "nodeB=0123456789abcdef"},
        {"--action=off", "--port=nodeB", "--devices=/dev/sdb,/dev/sdc",
         "--key-map=nodeB=0123456789abcdef"},
        {"--option=off", "--nodename=nodeB", "--devices=/dev/sdb,/dev/sdc",
         "--key-map=nodeB=0123456789abcdef"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form[0]);
        fence_options_t o;
        std::string error;
        ASSERT_TRUE(read_args(form, &o, &error)) << error;
        EXPECT_EQ(o.action, action_t::off);
        // Checked through target_node and not through plug, which stays empty in the last two
        // forms.
        EXPECT_EQ(target_node(o), "nodeB");
        EXPECT_EQ(o.devices, "/dev/sdb,/dev/sdc");
        EXPECT_EQ(o.key_map, "nodeB=0123456789abcdef");
    }
}

TEST(CommandLine, FlagsTakeNoValue) {
    fence_options_t o;
    std::string error;
    // If --verbose took a value it would swallow "-o", and "list" would then be an unexpected
    // argument. The final -h shows that a flag may come last.
    ASSERT_TRUE(read_args({"--verbose", "-o", "list", "-h"}, &o, &error)) << error;
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(o.help);
    EXPECT_EQ(o.action, action_t::list);
}

TEST(CommandLine, BadArgumentsAreNamed) {
    struct row_t {
        std::vector<const char *> args;
        const char *error;
    };
    // Unlike the messages for standard input, these carry no line number. "-1" gets as far as the
    // check of the value and fails there, since the minus sign is not a digit.
    const row_t rows[] = {
        {{"-x"}, "unknown option \"-x\""},
        {{"off"}, "unexpected argument \"off\""},
        {{"-o"}, "option \"-o\" needs a value"},
        {{"--plug"}, "option \"--plug\" needs a value"},
        {{"-o", "fry"}, "unknown action \"fry\""},
        {{"--vorl-timeout=-1"}, "vorl_timeout must be a positive number of seconds, not \"-1\""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.error);
        fence_options_t o;
        std::string error;
        EXPECT_FALSE(read_args(row.args, &o, &error));
        EXPECT_EQ(error, row.error);
    }
}

TEST(Devices, SplitAtCommasWithoutBlanksOrEmptyEntries) {
    // The blanks around each path go, and the empty entry between the two commas is dropped, which
    // leaves three discs in the order given.
    EXPECT_EQ(split_devices(" /dev/sdb , /dev/sdc,,/dev/mapper/mpatha "),
              (std::vector<std::string>{"/dev/sdb", "/dev/sdc", "/dev/mapper/mpatha"}));
    // Both entries are blank, so the result is an empty list and not a list of empty names.
    EXPECT_TRUE(split_devices(" , ").empty());
}

}  // namespace
}  // namespace fence
