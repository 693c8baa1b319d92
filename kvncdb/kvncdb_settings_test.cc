// Tests of the settings read from one load of the store and of the values kvncdb refuses.
#include "kvncdb_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kvncdb {
namespace {

TEST(RefusedValue, NumbersOutOfTheirRangeAndRelativeDirectories) {
    // Both ends of the budget's range are taken (86400000 here, 1 for the command timeout), and 0
    // is a valid hardware watchdog timeout though not a valid budget. A key that is no known
    // setting takes any text, even " 12 ", and an empty value passes for every kind of key because
    // it removes the key.
    const std::pair<const char *, const char *> accepted[] = {
        {"assert_budget_ms", "30000"},
        {"assert_budget_ms", "86400000"},
        {"assert_command_timeout_ms", "1"},
        {"quickstop_hw_watchdog_timeout", "0"},
        {"quickstop_hw_watchdog_timeout", "20"},
        {"quickstop_metrics_dir", "/var/lib/prom"},
        {"linux_mpath_enabled", "anything"},
        {"other_key", " 12 "},
        {"assert_budget_ms", ""},
        {"quickstop_metrics_dir", ""},
    };
    for (const auto &[key, value] : accepted) {
        EXPECT_EQ(refused_value(key, value), "") << key << "=" << value;
    }
    // 86400001 is one above the largest budget, and 2147483647 fits an int yet is still out of
    // range. A unit, a leading space or a sign makes the text no number at all.
    const std::pair<const char *, const char *> refused[] = {
        {"assert_budget_ms", "0"},
        {"assert_budget_ms", "86400001"},
        {"assert_budget_ms", "2147483647"},
        {"assert_budget_ms", "10s"},
        {"assert_budget_ms", " 5000"},
        {"assert_command_timeout_ms", "-1"},
        {"quickstop_hw_watchdog_timeout", "65536"},
        {"quickstop_metrics_dir", "metrics"},
    };
    for (const auto &[key, value] : refused) {
        EXPECT_NE(refused_value(key, value), "") << key << "=" << value;
    }
    // The exact text matters because kvncdb write prints it to the user after the refused value.
    EXPECT_EQ(refused_value("assert_budget_ms", "0"),
              "assert_budget_ms takes a decimal number from 1 to 86400000 (digits only)");
}

class SnapshotTest : public ::testing::Test {
  protected:
    // Only the directory is made, so a test that writes nothing starts with a missing store.
    // mkdtemp fills in the X's in place, hence the writable array.
    void SetUp() override {
        char tmpl[] = "/tmp/kvncdb_settings_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        store_ = dir_ + "/kvncdb.conf";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Replaces the whole store, bypassing write_value and its checks. The temporary stream closes
    // at the end of the statement, so a read that follows sees the full text.
    void write(const std::string &text) { std::ofstream(store_) << text; }

    std::string dir_, store_;
};

TEST_F(SnapshotTest, BothLimitsFromOneReadWithTheSharedRule) {
    // Each limit falls back on its own: with only the budget set to 30000, the timeout is still
    // 5000.
    const struct {
        const char *store;
        uint32_t budget, timeout;
    } rows[] = {
        {"assert_budget_ms=2500\nassert_command_timeout_ms=700\n", 2500, 700},
        {"assert_budget_ms=30000\n", 30000, 5000},
        {"assert_budget_ms=2147483647\nassert_command_timeout_ms=x\n", 10000, 5000},
        {"assert_budget_ms= 300\n", 10000, 5000},
        {"", 10000, 5000},
    };
    for (const auto &row : rows) {
        write(row.store);
        const assert_limits_t limits = read_assert_limits(store_.c_str());
        EXPECT_EQ(limits.budget_ms, row.budget) << row.store;
        EXPECT_EQ(limits.command_timeout_ms, row.timeout) << row.store;
    }
    ::unlink(store_.c_str());
    EXPECT_EQ(read_assert_limits(store_.c_str()).budget_ms, 10000u);
}

TEST_F(SnapshotTest, TellsAMissingStoreFromOneThatCannotBeRead) {
    store_snapshot_t missing = read_snapshot(store_.c_str());
    EXPECT_EQ(missing.state, lookup_t::missing);
    // A directory at the store's name cannot be read as a file.
    ASSERT_EQ(::mkdir(store_.c_str(), 0755), 0);
    store_snapshot_t failed = read_snapshot(store_.c_str());
    EXPECT_EQ(failed.state, lookup_t::failed);
    EXPECT_EQ(failed.error, EISDIR);
    EXPECT_EQ(failed.number(kvn3::assert_budget_ms), 10000u);
    // The directory must go first, or the write below could not create a regular file under that
    // name.
    std::filesystem::remove(store_);
    write("assert_budget_ms=12x\nquickstop_metrics_dir=/m\n");
    store_snapshot_t found = read_snapshot(store_.c_str());
    bool invalid = false;
    EXPECT_EQ(found.number(kvn3::assert_budget_ms, &invalid), 10000u);
    EXPECT_TRUE(invalid);
    // The key is absent, so the fallback 0 comes back and the flag left true by the previous call
    // must be cleared.
    EXPECT_EQ(found.number(kvn3::hw_watchdog_timeout_s, &invalid), 0u);
    EXPECT_FALSE(invalid);
    write("assert_budget_ms=\n");
    EXPECT_EQ(read_snapshot(store_.c_str()).number(kvn3::assert_budget_ms, &invalid), 10000u);
    EXPECT_FALSE(invalid) << "an empty value is a removed key";
    std::string dir;
    // The file no longer holds this key, but the snapshot keeps the text it loaded before the
    // rewrite.
    EXPECT_TRUE(found.value(metrics_dir_key, &dir));
    EXPECT_EQ(dir, "/m");
}

TEST_F(SnapshotTest, AStoreThatIsNotARegularFileIsNotReadAndNeverWaitedFor) {
    // A reader of a FIFO waits for a writer for ever: vorl -a would hang until its limit and the
    // watchdog would reset a healthy node. Such a store cannot be read, as a directory cannot.
    struct row_t {
        const char *what;
        int (*make)(const char *path);
        int error;
    };
    const row_t rows[] = {
        {"directory", [](const char *path) { return ::mkdir(path, 0755); }, EISDIR},
        {"fifo", [](const char *path) { return ::mkfifo(path, 0600); }, EINVAL},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        // Fatal on failure: with nothing at the path, the state would be missing instead of
        // failed.
        ASSERT_EQ(row.make(store_.c_str()), 0);
        const store_snapshot_t snapshot = read_snapshot(store_.c_str());
        EXPECT_EQ(snapshot.state, lookup_t::failed);
        EXPECT_EQ(snapshot.error, row.error);
        // The limits carry no error state, so an unreadable store shows here only as the fallback.
        EXPECT_EQ(read_assert_limits(store_.c_str()).budget_ms, kvn3::assert_budget_ms.fallback);
        // Frees the name for the next row, whose mkfifo would otherwise fail with EEXIST.
        std::filesystem::remove(store_);
    }
}

}  // namespace
}  // namespace kvncdb
