// Wall-clock time of a command for the lab benchmark: runs COMMAND REPEATS
// times, one run after another, and prints one line
//
//   runs=N min=X median=Y max=Z ms status=S
//
// where S is the exit status of the last run (-1 when it did not exit).
//
//   lab_timeit REPEATS COMMAND [ARG...]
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
        while (::waitpid(pid, &wstatus, 0) < 0) {
        }
        times.push_back(now_ms() - start);
        last = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf("runs=%zu min=%.1f median=%.1f max=%.1f ms status=%d\n", n, times.front(), median,
                times.back(), last);
    return 0;
}
