// Cost of the assertion per disc, in process, against software units: N discs that this host
// holds (registered, WERO), each on both lists as a holder's discs are, and one run of `vorl -a`
// over them. Counted with callgrind around the run only (bench/assert_cost.sh), the difference
// between two disc counts is what a disc adds beyond its two commands' answers, which the
// software unit gives without a kernel.
//
//   assert_cost N      exit status: that of the run (0 when every disc is held)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/run_program.h"
#include "host/registered_drives.h"
#include "run_fixture.h"

using namespace vorl;

int main(int argc, char **argv) {
    const int discs = argc == 2 ? std::atoi(argv[1]) : 0;
    if (discs <= 0) {
        std::fputs("usage: assert_cost DISCS\n", stderr);
        return 2;
    }
    pgr3_test::run_dir();
    static const std::string store = (pgr3_test::run_dir() / "kvncdb.conf").string();
    file_paths.kvncdb_store = store.c_str();
    pgr3_test::write_key_file(pgr3_test::kHostKey);

    std::vector<std::unique_ptr<soft_scsi::soft_scsi_target>> units;
    std::ofstream reserved(file_paths.reserved_drives, std::ios::trunc);
    std::ofstream registered(registered_drives_files().files().path, std::ios::trunc);
    for (int i = 0; i < discs; ++i) {
        auto unit = std::make_unique<soft_scsi::soft_scsi_target>();
        const int nexus = unit->add_path();
        unit->set_registration(nexus, pgr3_test::kHostKey);
        unit->set_reservation(nexus, soft_scsi::kTypeWERO);
        reserved << unit->path(nexus) << '\n';
        registered << unit->path(nexus) << '\n';
        units.push_back(std::move(unit));
    }
    reserved.close();
    registered.close();

    char program[] = "vorl";
    char option[] = "-a";
    char *run_argv[] = {program, option, nullptr};
    const process_end_t end = run_program(2, run_argv);
    std::fflush(stdout);
    return end.status;
}
