// Wall-clock and CPU time of a command for the lab benchmark: runs COMMAND
// REPEATS times, one run after another, and prints one line
//
//   runs=N min=X median=Y max=Z ms status=S cpu_min=C cpu_median=D ms
//
// where S is the exit status of the last run (-1 when it did not exit) and
// C, D the CPU time (user and system, of the run and every thread of it) that
// the kernel charged to a run.
//
//   lab_timeit REPEATS COMMAND [ARG...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double cpu_ms(const rusage &usage) {
    const auto ms = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median_of(const std::vector<double> &sorted) {
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("usage: lab_timeit REPEATS COMMAND [ARG...]\n", stderr);
        return 2;
    }
    const long repeats = std::strtol(argv[1], nullptr, 10);
    if (repeats < 1) {
        std::fputs("lab_timeit: REPEATS must be at least 1\n", stderr);
        return 2;
    }
    std::vector<double> times;
    std::vector<double> cpu;
    int last = -1;
    for (long i = 0; i < repeats; ++i) {
        const double start = now_ms();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execvp(argv[2], argv + 2);
            std::perror(argv[2]);
            ::_exit(127);
        }
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        int wstatus = 0;
        rusage usage{};
        while (::wait4(pid, &wstatus, 0, &usage) < 0) {
        }
        times.push_back(now_ms() - start);
        cpu.push_back(cpu_ms(usage));
        last = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "runs=%zu min=%.1f median=%.1f max=%.1f ms status=%d cpu_min=%.1f cpu_median=%.1f ms\n",
        times.size(), times.front(), median_of(times), times.back(), last, cpu.front(),
        median_of(cpu));
    return 0;
}
