// The fixture of the assertion's tests: a run directory with its store, and the assertion run
// in a death-test child whose output and the units' request counts go to a report.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ops/assert_reservations.h"
#include "program_run.h"
#include "run_fixture.h"

namespace vorl::pgr3_test {

/// Where the assertion's child writes its output and the units' request counts.
inline std::string g_report_path;
/// Units whose request counts the child appends to the report when it ends.
inline std::vector<const soft_scsi::soft_scsi_target *> g_units;

inline void append_request_counts(int) {
    FILE *f = std::fopen(g_report_path.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    for (size_t i = 0; i < g_units.size(); ++i) {
        std::fprintf(f, "unit %zu requests %zu\n", i, g_units[i]->log().size());
    }
    std::fclose(f);
}

/// `count` discs this host holds through one path each, each given `faults` before it is
/// listed; their paths go to `paths`.
inline std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> held_discs(
    int count, std::vector<std::string> &paths,
    const std::function<void(soft_scsi::soft_scsi_target &)> &faults = {}) {
    std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> units;
    for (int i = 0; i < count; ++i) {
        auto unit = std::make_unique<soft_scsi::soft_scsi_target>();
        const int me = unit->add_path();
        unit->set_registration(me, kHostKey);
        unit->set_reservation(me, soft_scsi::kTypeWERO);
        if (faults) {
            faults(*unit);
        }
        paths.push_back(unit->path(me));
        units.push_back(std::move(unit));
    }
    return units;
}

/// The units of `units` as the run's report names them.
inline std::vector<const soft_scsi::soft_scsi_target *> unit_pointers(
    const std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> &units) {
    std::vector<const soft_scsi::soft_scsi_target *> pointers;
    pointers.reserve(units.size());
    for (const auto &unit : units) {
        pointers.push_back(unit.get());
    }
    return pointers;
}

class AssertTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        g_report_path = (run_dir() / "assert_report").string();
        std::remove(g_report_path.c_str());
        g_units.clear();
        static const std::string store = (run_dir() / "kvncdb.conf").string();
        file_paths.kvncdb_store = store.c_str();
        std::remove(store.c_str());
    }

    /// Writes the configuration store.
    static void write_store(const std::string &text) {
        std::ofstream out(file_paths.kvncdb_store, std::ios::trunc);
        out << text;
    }

    /// In the death-test child: standard output into the report, whose request counts are
    /// those of `units`.
    static void report_into_file(std::vector<const soft_scsi::soft_scsi_target *> units) {
        g_units = std::move(units);
        stdout_into_file(g_report_path);
    }

    /// Runs the assertion in the death-test child with its standard output in the report;
    /// the request counts of `units` are appended when the child ends.
    void run_assertion(std::vector<const soft_scsi::soft_scsi_target *> units) {
        report_into_file(std::move(units));
        assert_set_exit_hook(append_request_counts);
        end_as_main_does(assert_reservations(opts.settings));
    }

    /// As run_assertion, through the program's run of `vorl -a`, which also ends the process
    /// with the status of a condition that ends the run.
    void run_vorl_a(std::vector<const soft_scsi::soft_scsi_target *> units) {
        report_into_file(std::move(units));
        const process_end_t end = run_vorl({"-a"});
        append_request_counts(end.status);
        end_as_main_does(end);
    }

    /// The report the child left: messages (debug lines too) and request counts.
    static std::vector<std::string> report() {
        std::ifstream in(g_report_path);
        std::stringstream text;
        text << in.rdbuf();
        return messages(text.str(), true);
    }
};

}  // namespace vorl::pgr3_test
