// Cost of the watchdog's work per cycle, without the one-second pause: starting a check program,
// waiting for it and reaping it; and one captured run as made for the configuration queries.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "quickstop.h"

namespace {

/// The system calls, with reboot(2) refused: a benchmark never restarts the machine.
class bench_system_t : public quickstop::posix_system_t {
  public:
    int reboot() override { return EPERM; }
};

/// Settings whose failure action could only touch a private directory.
quickstop::watchdog_settings_t private_settings(std::string *dir) {
    char tmpl[] = "/tmp/quickstop_bench.XXXXXX";
    *dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/nonexistent";
    static std::string marker, registry, registered, trigger, run, failed, failed_mark, boot_mark,
        kernel_log;
    marker = *dir + "/.do_not_panic";
    registry = *dir + "/.reserved_drives";
    registered = *dir + "/.registered_drives";
    trigger = *dir + "/trigger";
    run = *dir + "/run";
    failed = *dir + "/run/failed";
    failed_mark = *dir + "/.quickstop_failed";
    boot_mark = *dir + "/.quickstop_boot";
    kernel_log = *dir + "/kmsg";
    quickstop::watchdog_settings_t s;
    s.marker = marker.c_str();
    s.reserved_drives = registry.c_str();
    s.registered_drives = registered.c_str();
    s.trigger = trigger.c_str();
    s.init_flag_dir = run.c_str();
    s.failed_flag = failed.c_str();
    s.failed_mark = failed_mark.c_str();
    s.boot_mark = boot_mark.c_str();
    s.kernel_log = kernel_log.c_str();
    return s;
}

void BM_CheckCycle(benchmark::State &state) {
    std::string dir;
    const quickstop::watchdog_settings_t s = private_settings(&dir);
    bench_system_t system;
    quickstop::watchdog_t watchdog{s, system};
    watchdog.check_limit = std::chrono::milliseconds(15000);
    const std::string program = "/bin/true";
    for (auto _ : state) {
        quickstop::check_once(watchdog, program);
    }
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_CheckCycle)->UseRealTime();

/// The reading before each check: the store and the list's count, on a thread of their own.
void BM_CycleFiles(benchmark::State &state) {
    std::string dir;
    quickstop::watchdog_settings_t s = private_settings(&dir);
    static std::string store;
    store = dir + "/kvncdb.conf";
    s.store = store.c_str();
    FILE *f = std::fopen(store.c_str(), "w");
    if (f != nullptr) {
        std::fputs("assert_budget_ms=10000\nprop_linux_mpath_enabled=true\n", f);
        std::fclose(f);
    }
    f = std::fopen(s.reserved_drives, "w");
    if (f != nullptr) {
        for (int i = 0; i < 16; ++i) {
            std::fprintf(f, "/dev/sd%c\n", 'a' + i);
        }
        std::fclose(f);
    }
    bench_system_t system;
    quickstop::watchdog_t watchdog{s, system};
    for (auto _ : state) {
        quickstop::refresh_from_files(watchdog);
    }
    ::unlink(store.c_str());
    ::unlink(s.reserved_drives);
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_CycleFiles)->UseRealTime();

void BM_RunCommandQuery(benchmark::State &state) {
    for (auto _ : state) {
        auto out = quickstop::run_command("/bin/echo true", std::chrono::milliseconds(10000));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RunCommandQuery)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
