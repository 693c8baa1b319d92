// The agent's actions against a simulated vorl: the calls made and the answers given.
#include "fence_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fence_main.h"

namespace fence {
namespace {

constexpr const char *kKeyA = "000000000000000a";
constexpr const char *kKeyB = "000000000000000b";
constexpr const char *kKeyC = "000000000000000c";

/// Pretends to be vorl on this node (whose key is `host_key`) over a set of discs.
class fake_vorl_t final : public runner_t {
  public:
    struct disc_t {
        std::set<std::string> keys;
        std::string holder;
        bool readable = true;
    };

    run_result_t run(const std::vector<std::string> &argv) override {
        calls.push_back(argv);
        if (!startable) {
            return {-1, "", argv[0] + ": No such file or directory"};
        }
        const std::string &command = argv.back();
        const std::string &path = argv[argv.size() - 3];
        auto it = discs.find(path);
        if (it == discs.end() || !it->second.readable) {
            return {2, line("ioctl(" + path + ", " + command + ", 0) - Input/output error"), ""};
        }
        disc_t &disc = it->second;
        if (command == "PGR3_TAKE") {
            const std::string &victim = argv[3];
            disc.keys.insert(host_key);
            if (disc.holder.empty() || disc.holder == victim) {
                disc.holder = host_key;
            }
            if (!take_ignored) {
                disc.keys.erase(victim);
            }
            return {0, "", ""};
        }
        if (command == "PGR3_RESERVE") {
            disc.keys.insert(host_key);
            if (!disc.holder.empty() && disc.holder != host_key) {
                return {2, "", ""};
            }
            disc.holder = host_key;
            return {0, "", ""};
        }
        if (command == "PGR3_STATUS") {
            std::string out = line("Status for " + path + " [PGR3 device - not multipath]") +
                              line("Host key:") + line("    [" + colon(host_key) + "]") + line("");
            if (disc.keys.empty()) {
                out += line("NO keys registered on disk.");
            } else {
                out += line("Keys registered on disk:");
                for (const std::string &k : disc.keys) {
                    out +=
                        line("    [" + colon(k) + "]" + (k == host_key ? " - this hosts key" : ""));
                }
            }
            out += line("");
            return {0, out, ""};
        }
        return {2, "", ""};
    }

    static std::string line(const std::string &text) { return "[stamp] VORL(1): " + text + "\n"; }
    static std::string colon(const std::string &key) {
        std::string out;
        for (size_t i = 0; i < key.size(); i += 2) {
            out += (i ? ":" : "") + key.substr(i, 2);
        }
        return out;
    }
    /// The commands (last argument) of the calls, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto &c : calls) {
            out.push_back(c.back() + " " + c[c.size() - 3]);
        }
        return out;
    }

    std::string host_key = kKeyA;
    std::map<std::string, disc_t> discs;
    std::vector<std::vector<std::string>> calls;
    bool startable = true;
    bool take_ignored = false;
};

class ActionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vorl.discs["/dev/sdb"] = {{kKeyA, kKeyB}, kKeyB};
        vorl.discs["/dev/sdc"] = {{kKeyA, kKeyB, kKeyC}, kKeyA};
    }
    /// Runs the agent with these standard input lines; the exit code.
    int agent(const std::string &input) {
        const std::string all =
            "devices=/dev/sdb,/dev/sdc\n"
            "key_map=nodeA=000000000000000a,nodeB=0x000000000000000B,"
            "nodeC=00:00:00:00:00:00:00:0c\n"
            "vorl_path=/opt/test/vorl\n" +
            input;
        FILE *in = fmemopen(const_cast<char *>(all.data()), all.size(), "r");
        char *out_buf = nullptr;
        size_t out_len = 0;
        char *err_buf = nullptr;
        size_t err_len = 0;
        FILE *out_f = open_memstream(&out_buf, &out_len);
        FILE *err_f = open_memstream(&err_buf, &err_len);
        const char *argv[] = {"fence_kvn3"};
        const int code = fence_main(1, argv, in, out_f, err_f, &vorl);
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

    fake_vorl_t vorl;
    std::string out;
    std::string err;
};

/// Off: this node's own registration checked, the takes, the read-back.
const std::vector<std::string> kOffCalls{"PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc",
                                         "PGR3_TAKE /dev/sdb",   "PGR3_TAKE /dev/sdc",
                                         "PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc"};

TEST_F(ActionTest, OffTakesEveryDiscFromTheVictimsKeyAndReadsBack) {
    EXPECT_EQ(agent("action=off\nnodename=nodeB\nport=nodeB\n"), kExitSuccess) << err;
    EXPECT_EQ(vorl.calls[2], (std::vector<std::string>{"/opt/test/vorl", "-q", "-K", kKeyB, "-d",
                                                       "/dev/sdb", "-c", "PGR3_TAKE"}));
    EXPECT_EQ(vorl.commands(), kOffCalls);
    EXPECT_EQ(vorl.discs["/dev/sdb"].keys, (std::set<std::string>{kKeyA}));
    EXPECT_EQ(vorl.discs["/dev/sdc"].keys, (std::set<std::string>{kKeyA, kKeyC}));
    EXPECT_TRUE(err_has("nodeB fenced: key 000000000000000b removed from 2 disc(s)"));
    EXPECT_EQ(out, "");
}

TEST_F(ActionTest, RebootIsTheOffAlone) {
    EXPECT_EQ(agent("action=reboot\nport=nodeC\n"), kExitSuccess) << err;
    EXPECT_EQ(vorl.commands(), kOffCalls);
    EXPECT_FALSE(vorl.discs["/dev/sdc"].keys.count(kKeyC));
}

TEST_F(ActionTest, OffFailsWhenTheKeyStaysOrADiscCannotBeRead) {
    vorl.take_ignored = true;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("key 000000000000000b of nodeB is still registered on /dev/sdb"));
    EXPECT_TRUE(err_has("key 000000000000000b of nodeB is still registered on /dev/sdc"));

    vorl.take_ignored = false;
    vorl.discs["/dev/sdc"].readable = false;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("cannot read the registered keys of /dev/sdc"));
}

TEST_F(ActionTest, AFencedNodeFencesNoOther) {
    // This node's key A is gone from /dev/sdc: another node fenced it. Taking now would register
    // A again and pre-empt the node that fenced it.
    vorl.discs["/dev/sdc"].keys.erase(kKeyA);
    vorl.discs["/dev/sdc"].holder = kKeyB;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("this node's key 000000000000000a is not registered on /dev/sdc"));
    EXPECT_EQ(vorl.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc"}));
    EXPECT_TRUE(vorl.discs["/dev/sdb"].keys.count(kKeyB));
}

TEST_F(ActionTest, ANodeNeverFencesItself) {
    EXPECT_EQ(agent("action=off\nport=nodeA\n"), kExitFailure);
    EXPECT_TRUE(err_has("refusing to fence this node itself (key 000000000000000a)"));
    EXPECT_EQ(vorl.commands(), (std::vector<std::string>{"PGR3_STATUS /dev/sdb"}));
}

TEST_F(ActionTest, OffWhenVorlCannotStartFails) {
    vorl.startable = false;
    EXPECT_EQ(agent("action=off\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("/opt/test/vorl: No such file or directory"));
}

TEST_F(ActionTest, OnRegistersAndNeverTakesFromAHolder) {
    vorl.discs["/dev/sdb"] = {{kKeyB}, kKeyB};
    vorl.discs["/dev/sdc"] = {{}, ""};
    EXPECT_EQ(agent("action=on\nnodename=nodeA\n"), kExitSuccess) << err;
    EXPECT_EQ(vorl.calls[0], (std::vector<std::string>{"/opt/test/vorl", "-q", "-d", "/dev/sdb",
                                                       "-c", "PGR3_RESERVE"}));
    EXPECT_EQ(vorl.commands(),
              (std::vector<std::string>{"PGR3_RESERVE /dev/sdb", "PGR3_RESERVE /dev/sdc",
                                        "PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc"}));
    EXPECT_EQ(vorl.discs["/dev/sdb"].holder, kKeyB);
    EXPECT_EQ(vorl.discs["/dev/sdc"].holder, kKeyA);
    EXPECT_TRUE(vorl.discs["/dev/sdb"].keys.count(kKeyA));
}

TEST_F(ActionTest, OnForAnotherNodeFailsClearly) {
    // This node's key is A; unfencing B here registers A, never B.
    vorl.discs["/dev/sdb"] = {{}, ""};
    vorl.discs["/dev/sdc"] = {{}, ""};
    EXPECT_EQ(agent("action=on\nport=nodeB\n"), kExitFailure);
    EXPECT_TRUE(err_has("key 000000000000000b of nodeB is not registered on /dev/sdb"));
}

TEST_F(ActionTest, StatusIsOnOnlyWithTheKeyOnEveryDisc) {
    EXPECT_EQ(agent("action=status\nport=nodeB\n"), kExitSuccess);
    EXPECT_EQ(out, "Status: ON\n");
    EXPECT_EQ(agent("action=status\nport=nodeC\n"), kExitOff);
    EXPECT_EQ(out, "Status: OFF\n");
    vorl.discs["/dev/sdb"].readable = false;
    EXPECT_EQ(agent("action=status\nport=nodeB\n"), kExitFailure);
    EXPECT_EQ(out, "");
    for (const std::string &c : vorl.commands()) {
        EXPECT_EQ(c.rfind("PGR3_STATUS", 0), 0u) << c;  // status never changes a disc
    }
}

TEST_F(ActionTest, MonitorReadsEveryDisc) {
    EXPECT_EQ(agent("action=monitor\n"), kExitSuccess) << err;
    EXPECT_EQ(vorl.commands(),
              (std::vector<std::string>{"PGR3_STATUS /dev/sdb", "PGR3_STATUS /dev/sdc"}));
    vorl.discs["/dev/sdb"].readable = false;
    EXPECT_EQ(agent("action=monitor\n"), kExitFailure);
}

TEST_F(ActionTest, ListNamesTheNodesOfTheMapAndRunsNothing) {
    EXPECT_EQ(agent("action=list\n"), kExitSuccess);
    EXPECT_EQ(out, "nodeA\nnodeB\nnodeC\n");
    EXPECT_TRUE(vorl.calls.empty());
}

TEST_F(ActionTest, MissingOrWrongParametersFailBeforeAnyCall) {
    struct row_t {
        const char *input;
        const char *error;
    };
    const row_t rows[] = {
        {"action=off\n", "no node given (parameter plug, port or nodename)"},
        {"action=off\nport=nodeX\n", "node \"nodeX\" is not in key_map"},
        {"action=off\nport=nodeB\ndevices=\n", "no shared disc given (parameter devices)"},
        {"action=status\nport=nodeB\nkey_map=\n", "no node keys given (parameter key_map)"},
        {"action=on\nport=nodeB\nkey_map=nodeB=12\n",
         "key_map entry \"nodeB=12\" has no valid key"},
        {"action=off\nnodeB\n", "standard input line 5 is not name=value: \"nodeB\""},
        {"action=fry\n", "unknown action \"fry\""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.input);
        vorl.calls.clear();
        EXPECT_EQ(agent(row.input), kExitFailure);
        EXPECT_TRUE(err_has(row.error)) << err;
        EXPECT_TRUE(vorl.calls.empty());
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
    EXPECT_EQ(agent("action=validate-all\nvorl_path=/bin/true\nkey_map=x\n"), kExitFailure);
    EXPECT_TRUE(vorl.calls.empty());
}

TEST_F(ActionTest, MetadataNeedsNoOtherParameter) {
    EXPECT_EQ(agent("action=metadata\ndevices=\nkey_map=\n"), kExitSuccess);
    EXPECT_EQ(out.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(vorl.calls.empty());
}

TEST(MainTest, CommandLineFormRunsWithoutReadingStandardInput) {
    fake_vorl_t vorl;
    const char *argv[] = {"fence_kvn3", "-o", "list", "-k", "n1=0000000000000001"};
    char *out_buf = nullptr;
    size_t out_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    // A closed input would fail any read.
    EXPECT_EQ(fence_main(5, argv, nullptr, out, stderr, &vorl), kExitSuccess);
    std::fclose(out);
    EXPECT_EQ(std::string(out_buf, out_len), "n1\n");
    std::free(out_buf);
}

}  // namespace
}  // namespace fence
