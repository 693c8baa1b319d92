// Cost of the reserved-drives merge as the number of discs grows.
//
// The lists model a node holding N discs: the file lists N paths; the run releases N/10 of them
// (in another letter case), reserves N/10 that are already listed and N/10 new ones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/run.h"
#include "host/reserved_drives.h"
#include "vocabulary/paths.h"

using namespace vorl;

namespace {

std::string disc(int i) {
    return "/dev/disk/by-id/scsi-36001405" + std::to_string(1000000 + i);
}

/// The on-disc list as loaded (reverse file order) and the run's in-memory list.
void make_lists(int n, drive_list_t &on_disc, drive_list_t &in_memory) {
    for (int i = 0; i < n; ++i) {
        on_disc.push_front({disc(i), op_reserved});
    }
    for (int i = 0; i < n / 10 + 1; ++i) {
        in_memory.push_front({disc(i), op_released});
        in_memory.push_front({disc(n / 2 + i), op_reserved});
        in_memory.push_front({disc(n + i), op_reserved});
    }
}

/// The same three passes with a scan of the other list for every entry (the cost to avoid).
std::string merge_by_scanning(drive_list_t &in_memory, drive_list_t &on_disc) {
    for (drive_list_entry_t &mem : in_memory) {
        for (drive_list_entry_t &d : on_disc) {
            if (d.drive == mem.drive) {
                if (mem.drive_op == op_released) {
                    d.drive_op = op_released;
                } else {
                    mem.drive_op = op_released;
                }
                break;
            }
        }
    }
    std::string text;
    for (auto p = on_disc.begin(); p != on_disc.end(); ++p) {
        if (p->drive_op != op_reserved) {
            continue;
        }
        text += p->drive + "\n";
        for (auto q = p; q != on_disc.end(); ++q) {
            if (q->drive == p->drive) {
                q->drive_op = op_released;
            }
        }
    }
    for (const drive_list_entry_t &mem : in_memory) {
        if (mem.drive_op == op_reserved) {
            text += mem.drive + "\n";
        }
    }
    return text;
}

void BM_MergeLists(benchmark::State &state) {
    drive_list_t on_disc, in_memory;
    make_lists(static_cast<int>(state.range(0)), on_disc, in_memory);
    for (auto _ : state) {
        drive_list_t d = on_disc, m = in_memory;
        benchmark::DoNotOptimize(merge_reserved_drives_lists(m, d, "lock"));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeLists)->Arg(10)->Arg(1000)->Arg(10000)->Complexity();

void BM_MergeByScanning(benchmark::State &state) {
    drive_list_t on_disc, in_memory;
    make_lists(static_cast<int>(state.range(0)), on_disc, in_memory);
    for (auto _ : state) {
        drive_list_t d = on_disc, m = in_memory;
        benchmark::DoNotOptimize(merge_by_scanning(m, d));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeByScanning)->Arg(10)->Arg(1000)->Arg(10000)->Complexity();

/// The whole merge of a run: lock, load, merge, write, fsync, rename, in a private directory.
void BM_ProcessReservedDrives(benchmark::State &state) {
    char tmpl[] = "/tmp/vorl_resdrv_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("cannot make a directory");
        return;
    }
    const std::string dir = tmpl;
    const std::string file = dir + "/.reserved_drives";
    const std::string lock = dir + "/.reserved_drives.new";
    file_paths.reserved_drives = file.c_str();
    file_paths.reserved_drives_lock = lock.c_str();

    drive_list_t on_disc, in_memory;
    const int n = static_cast<int>(state.range(0));
    make_lists(n, on_disc, in_memory);
    std::string old_text;
    for (int i = 0; i < n; ++i) {
        old_text += disc(i) + "\n";
    }
    run_t options;
    for (auto _ : state) {
        state.PauseTiming();
        FILE *f = std::fopen(file.c_str(), "w");
        std::fwrite(old_text.data(), 1, old_text.size(), f);
        std::fclose(f);
        drive_list_t changes = in_memory;
        state.ResumeTiming();
        merge_drive_list_changes(reserved_drives_files(), changes, options.settings.quiet);
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_ProcessReservedDrives)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
