// Cost of the watchdog's work per cycle, without the one-second pause: starting a check program,
// waiting for it and reaping it; and one captured run as made for the configuration queries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cerrno>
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
    static std::string marker, registry, trigger, run, failed, kernel_log;
    marker = *dir + "/.do_not_panic";
    registry = *dir + "/.reserved_drives";
    trigger = *dir + "/trigger";
    run = *dir + "/run";
    failed = *dir + "/run/failed";
    kernel_log = *dir + "/kmsg";
    quickstop::watchdog_settings_t s;
    s.marker = marker.c_str();
    s.reserved_drives = registry.c_str();
    s.trigger = trigger.c_str();
    s.init_flag_dir = run.c_str();
    s.failed_flag = failed.c_str();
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

void BM_EjecutaQuery(benchmark::State &state) {
    for (auto _ : state) {
        auto out = quickstop::Ejecuta("/bin/echo true", std::chrono::milliseconds(10000));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EjecutaQuery)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
