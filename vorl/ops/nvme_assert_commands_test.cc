// The assertion over NVMe namespaces: the commands it sends for each namespace (one Reservation
// Report answers the holder and this path's registration; the host identifier is asked once a
// run per controller), and its answers when the host identifier or the report fails it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/registered_drives.h"
#include "ops/assert_reservations.h"
#include "run_fixture.h"
#include "soft_nvme_target.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_nvme::soft_nvme_namespace;

/// What one namespace received during the assertion.
struct received_t {
    int id_requests = 0;
    int reports = 0;
    int get_features = 0;
    int others = 0;
};

/// The namespaces whose requests the assertion's child writes out when it ends, and where.
std::vector<const soft_nvme_namespace *> g_spaces;
std::string g_counts_path;

void write_counts(int /*status*/) {
    FILE *f = std::fopen(g_counts_path.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    for (const soft_nvme_namespace *ns : g_spaces) {
        const size_t reports = ns->commands(soft_nvme::kReport).size();
        const size_t features = ns->commands(soft_nvme::kGetFeatures).size();
        std::fprintf(f, "%d %zu %zu %zu\n", ns->id_requests(), reports, features,
                     ns->log().size() - reports - features);
    }
    std::fclose(f);
}

class NvmeAssertCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_dir();
        write_key_file(kHostKey);
        if (can_switch_host_key()) {
            key_file_reset_for_tests();
        }
        std::error_code ec;
        for (const std::filesystem::path &file :
             {std::filesystem::path(file_paths.reserved_drives),
              std::filesystem::path(file_paths.reserved_drives_lock),
              run_dir() / kRegisteredDrivesName, run_dir() / kRegisteredDrivesLockName}) {
            std::filesystem::remove(file, ec);
        }
        static const std::string store = (run_dir() / "kvncdb.conf").string();
        file_paths.kvncdb_store = store.c_str();
        // Failures are asked again until the budget ends: a short one keeps the tests short.
        std::ofstream(store, std::ios::trunc) << "assert_budget_ms=300\n";
        g_counts_path = (run_dir() / "nvme_assert_counts").string();
        std::remove(g_counts_path.c_str());
    }

    void TearDown() override { g_spaces.clear(); }

    /// Adds namespace `nsid` with this host (host 0) and another (host 1, key kOtherKey), this
    /// host reaching it through controller `controller`; returns this host's device path.
    std::string add_namespace(const std::string &controller) {
        spaces.push_back(
            std::make_unique<soft_nvme_namespace>(static_cast<uint32_t>(spaces.size() + 1)));
        soft_nvme_namespace &ns = *spaces.back();
        EXPECT_EQ(ns.add_host(), me);
        EXPECT_EQ(ns.add_host(), them);
        paths.push_back(ns.path(ns.add_controller(me, controller)));
        return paths.back();
    }

    soft_nvme_namespace &space(size_t index) { return *spaces.at(index); }

    /// Namespace `index` held by this host (Write Exclusive, registrants only); the other host
    /// registered.
    void hold(size_t index) {
        space(index).set_registration(me, kHostKey);
        space(index).set_registration(them, kOtherKey);
        space(index).set_reservation(me, soft_nvme::kWERO);
    }

    /// Namespace `index` held by the other host, this host registered.
    void register_only(size_t index) {
        space(index).set_registration(them, kOtherKey);
        space(index).set_registration(me, kHostKey);
        space(index).set_reservation(them, soft_nvme::kWERO);
    }

    static void write_list(const std::string &file, const std::vector<std::string> &devices) {
        std::ofstream out(file, std::ios::trunc);
        for (const std::string &d : devices) {
            out << d << '\n';
        }
    }
    static void list_reserved(const std::vector<std::string> &devices) {
        write_list(file_paths.reserved_drives, devices);
    }
    static void list_registered(const std::vector<std::string> &devices) {
        write_list((run_dir() / kRegisteredDrivesName).string(), devices);
    }

    /// Runs the assertion in the death-test child, its output in the report and what each
    /// namespace received in the counts.
    void run_assertion() {
        g_spaces.clear();
        for (const auto &ns : spaces) {
            g_spaces.push_back(ns.get());
        }
        std::fflush(stdout);
        const int fd =
            ::open(report_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            std::_Exit(90);
        }
        ::close(fd);
        assert_set_exit_hook(write_counts);
        settings_t settings;
        end_as_main_does(assert_reservations(settings));
    }

    static std::string report_path() { return (run_dir() / "nvme_assert_report").string(); }

    static std::vector<std::string> report() {
        std::ifstream in(report_path());
        std::stringstream text;
        text << in.rdbuf();
        return messages(text.str());
    }

    /// What each namespace received, in the order they were added.
    static std::vector<received_t> received() {
        std::vector<received_t> out;
        std::ifstream in(g_counts_path);
        received_t r;
        while (in >> r.id_requests >> r.reports >> r.get_features >> r.others) {
            out.push_back(r);
        }
        return out;
    }

    /// Whether a message begins with `start` and holds `part`.
    static bool has_line(const std::vector<std::string> &lines, const std::string &start,
                         const std::string &part) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
            return line.rfind(start, 0) == 0 && line.find(part) != std::string::npos;
        });
    }

    const int me = 0;
    const int them = 1;
    std::vector<std::unique_ptr<soft_nvme_namespace>> spaces;
    std::vector<std::string> paths;
};

TEST_F(NvmeAssertCommandsTest, AHeldNamespaceCostsOneReportAndTheHostIdOneAskPerController) {
    // Namespaces 1 to 4 behind controller nvme0, 5 and 6 behind nvme1, all held; 7 and 8
    // behind nvme1 held by the other host, this host registered (listed as registered only).
    for (int i = 0; i < 8; ++i) {
        add_namespace(i < 4 ? "nvme0" : "nvme1");
        if (i < 6) {
            hold(static_cast<size_t>(i));
        } else {
            register_only(static_cast<size_t>(i));
        }
    }
    const std::vector<std::string> held(paths.begin(), paths.begin() + 6);
    list_reserved(held);
    list_registered(paths);  // a holder lists its namespaces on both lists
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(report(), std::vector<std::string>{});

    const std::vector<received_t> got = received();
    ASSERT_EQ(got.size(), 8u);
    std::map<std::string, int> get_features;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(got[i].id_requests, 1);
        EXPECT_EQ(got[i].reports, 1);
        EXPECT_EQ(got[i].others, 0);
        get_features[i < 4 ? "nvme0" : "nvme1"] += got[i].get_features;
    }
    EXPECT_EQ(get_features, (std::map<std::string, int>{{"nvme0", 1}, {"nvme1", 1}}));
}

TEST_F(NvmeAssertCommandsTest, AReportTooBigForTheFirstBufferIsAskedForOnceMore) {
    add_namespace("nvme0");
    // 70 registrants, this host the last of them and the holder: beyond the first 4 KiB.
    for (int i = 0; i < 69; ++i) {
        const int host = space(0).add_host();
        space(0).set_registration(host, {0x70, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)});
    }
    space(0).set_registration(me, kHostKey);
    space(0).set_reservation(me, soft_nvme::kWERO);
    list_reserved(paths);
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(0), "");
    const std::vector<received_t> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reports, 2);
    EXPECT_EQ(got[0].get_features, 1);
    EXPECT_EQ(got[0].others, 0);
}

TEST_F(NvmeAssertCommandsTest, AHostIdThatCannotBeReadLeavesTheNamespaceUnknown) {
    struct row_t {
        const char *name;
        void (*fault)(soft_nvme_namespace &);
        const char *detail;
    };
    const row_t rows[] = {
        {"refused",
         [](soft_nvme_namespace &ns) {
             ns.reply_status(soft_nvme::kInvalidField, soft_nvme::kForever,
                             soft_nvme::match_opcode(soft_nvme::kGetFeatures));
         },
         "path registration: NVMe status 0x4002 Invalid Field in Command"},
        {"request failing",
         [](soft_nvme_namespace &ns) {
             ns.fail_request(EIO, soft_nvme::kForever,
                             soft_nvme::match_opcode(soft_nvme::kGetFeatures));
         },
         "path registration: NVMe request failed: errno 5"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        spaces.clear();
        paths.clear();
        add_namespace("nvme0");
        add_namespace("nvme0");
        hold(0);
        register_only(1);
        row.fault(space(0));
        row.fault(space(1));
        list_reserved({paths[0]});
        EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
        EXPECT_TRUE(has_line(report(),
                             "*** RESERVATION UNKNOWN: could not read reservation on device [" +
                                 paths[0] + "] within 300 ms: ",
                             row.detail))
            << testing::PrintToString(report());
        EXPECT_TRUE(has_message(
            report(), "*** RESERVATION CONFLICT: lost reservation on device [" + paths[0] + "]"));

        list_reserved({});
        list_registered({paths[1]});
        EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
        EXPECT_TRUE(has_line(report(),
                             "*** REGISTRATION UNKNOWN: could not read registration on device [" +
                                 paths[1] + "] within 300 ms: ",
                             row.detail))
            << testing::PrintToString(report());
        std::remove((run_dir() / kRegisteredDrivesName).c_str());
    }
}

TEST_F(NvmeAssertCommandsTest, AReportWithoutAllItsRegistrantsIsNoAnswer) {
    add_namespace("nvme0");
    hold(0);
    // Every report announces more registrants than it holds: the holder is there, but this
    // host's registration cannot be told from a partial list, however many times it is asked.
    space(0).lie_registrant_count(100, soft_nvme::kForever);
    list_reserved(paths);
    EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(has_message(
        report(), "*** RESERVATION UNKNOWN: could not read reservation on device [" + paths[0] +
                      "] within 300 ms: path registration: Reservation Report without "
                      "all of its registrants"))
        << testing::PrintToString(report());
}

TEST_F(NvmeAssertCommandsTest, ThePathCountsOnlyWhenThisHostIdHoldsTheKey) {
    struct row_t {
        const char *name;
        /// Key this host's identifier is registered with; none when it is not registered.
        std::optional<pgr3_key_t> own_registration;
        bool registrant_only;
        int status;
    };
    const row_t rows[] = {
        {"held through this host id", kHostKey, false, 0},
        {"key held under another host id, this one not registered", std::nullopt, false, 1},
        {"key held under another host id, this one under another key", kThirdKey, false, 1},
        {"registered through this host id", kHostKey, true, 0},
        {"key listed under another host id only", std::nullopt, true, 1},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        spaces.clear();
        paths.clear();
        add_namespace("nvme0");
        soft_nvme_namespace &ns = space(0);
        // The key was registered by this host under an identifier it no longer has.
        const int earlier_self = ns.add_host();
        ns.set_registration(row.own_registration == kHostKey ? me : earlier_self, kHostKey);
        if (row.own_registration && *row.own_registration != kHostKey) {
            ns.set_registration(me, *row.own_registration);
        }
        ns.set_registration(them, kOtherKey);
        const int holder =
            row.registrant_only ? them : (row.own_registration == kHostKey ? me : earlier_self);
        ns.set_reservation(holder, soft_nvme::kWERO);
        list_reserved(row.registrant_only ? std::vector<std::string>{} : paths);
        list_registered(paths);
        EXPECT_EXIT(run_assertion(), ::testing::ExitedWithCode(row.status), "");
        const std::vector<std::string> lines = report();
        if (row.status == 0) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            continue;
        }
        EXPECT_TRUE(has_message(lines, std::string("*** PATH NOT REGISTERED: key [") +
                                           kHostKeyText + "] is listed on device [" + paths[0] +
                                           "] but this path holds no registration"))
            << testing::PrintToString(lines);
        const std::string last =
            row.registrant_only
                ? std::string("*** REGISTRATION LOST: key [") + kHostKeyText +
                      "] no longer registered on device [" + paths[0] + "]"
                : "*** RESERVATION CONFLICT: lost reservation on device [" + paths[0] + "]";
        EXPECT_TRUE(has_message(lines, last)) << testing::PrintToString(lines);
        EXPECT_EQ(received().at(0).reports, 1);
    }
}

}  // namespace

}  // namespace vorl
